#pragma once
// Runs the test rendezvous server or test peer (rendezvous_fixture.py) as a child
// process and reads its events, one "event=NAME key=value ..." line each, with
// deadlines. Owned and used by one test thread.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/types.h>

struct ScriptEvent {
    std::string name;
    std::map<std::string, std::string> fields;

    std::string get(const std::string& key) const;
    long number(const std::string& key) const; // -1 when missing or not a number
};

class RendezvousScript {
public:
    RendezvousScript() = default;
    ~RendezvousScript();
    RendezvousScript(const RendezvousScript&) = delete;
    RendezvousScript& operator=(const RendezvousScript&) = delete;

    // Starts "/usr/bin/python3 rendezvous_fixture.py args..." with pipes on stdin and
    // stdout (stderr is the test's own).
    bool start(const std::vector<std::string>& args);
    // Writes one command line.
    bool send(const std::string& line);

    // The first event of that name, not taken before, for which `match` holds; waits
    // for it up to the time-out. The event is taken.
    std::optional<ScriptEvent> waitFor(const std::string& name,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(15),
                                       const std::function<bool(const ScriptEvent&)>& match = {});
    // Every event of that name seen so far (taken or not), after reading what has
    // already arrived without waiting.
    std::vector<ScriptEvent> seen(const std::string& name);

    // Closes stdin (the script then ends) and reaps it, killing it when it lingers.
    void stop();

private:
    bool readSome(int timeoutMs);

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffer_;
    std::vector<ScriptEvent> events_;
    std::vector<bool> taken_;
};

// The path of the fixture script in the source tree.
std::string rendezvousFixturePath();

// An IPv4 socket address from dotted text and a port.
sockaddr_in loopbackAddress(const char* ip, std::uint16_t port);
