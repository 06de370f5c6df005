#pragma once
// Another user's load on a control socket: a forked child that becomes the
// given uid (entering a sandbox's mount namespace first, when one is named)
// and keeps many connections open, each having sent one request whose
// answer it never reads; a connection the server drops is made again at
// once. Needs root. Owned by the test thread; the child is killed at stop or
// destruction.

#include <string>
#include <sys/types.h>

class UnreadAnswerHog {
public:
    static constexpr int CONNECTIONS = 150;

    // socketPath as the child sees it; mountNamespace: a namespace file
    // ("/proc/<pid>/ns/mnt") or empty to stay in the test's own.
    UnreadAnswerHog(const std::string& socketPath, uid_t uid, const std::string& request,
                    const std::string& mountNamespace = "");
    ~UnreadAnswerHog() { stop(); }
    UnreadAnswerHog(const UnreadAnswerHog&) = delete;
    UnreadAnswerHog& operator=(const UnreadAnswerHog&) = delete;

    bool started() const { return pid_ > 0; }
    void stop();

private:
    pid_t pid_ = -1;
};
