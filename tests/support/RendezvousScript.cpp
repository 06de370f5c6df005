/*
 * Runs a Python child over two pipes: send() writes command lines to its stdin, and readSome()
 * turns its stdout into events. Events are kept in arrival order for the life of the object, each
 * with a flag that says whether waitFor() has handed it out. Nothing is read in the background, so
 * output is only collected while waitFor(), seen() or stop() runs. A descriptor or pid of -1 means
 * closed or not running, and the methods test for that.
 */
#include "RendezvousScript.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

std::string ScriptEvent::get(const std::string& key) const
{
    const auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
}

// The whole value must be decimal: "12" gives 12, while "12x" and "0x10" give -1. A field that
// really holds -1 looks the same as a missing one.
long ScriptEvent::number(const std::string& key) const
{
    const std::string v = get(key);
    if (v.empty())
        return -1;
    char* end = nullptr;
    const long n = std::strtol(v.c_str(), &end, 10);
    return *end == 0 ? n : -1;
}

std::string rendezvousFixturePath()
{
    return std::string(BC_SOURCE_DIR) + "/tests/support/rendezvous_fixture.py";
}

sockaddr_in loopbackAddress(const char* ip, std::uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

RendezvousScript::~RendezvousScript()
{
    stop();
}

// Overwrites the pid and both descriptors, so a script that is still running has to be stopped
// first.
bool RendezvousScript::start(const std::vector<std::string>& args)
{
    int toChild[2];
    int fromChild[2];
    // Close-on-exec keeps the parent's pipe ends out of the child. If the child inherited the
    // write end of its own stdin, closing in_ would never give it end of file. The dup2 actions
    // below clear the flag on descriptors 0 and 1.
    if (pipe2(toChild, O_CLOEXEC) != 0)
        return false;
    if (pipe2(fromChild, O_CLOEXEC) != 0) {
        close(toChild[0]);
        close(toChild[1]);
        return false;
    }
    std::vector<std::string> argv = {"/usr/bin/python3", "-u", rendezvousFixturePath()};
    argv.insert(argv.end(), args.begin(), args.end());
    // These pointers refer to the strings in argv, which must stay unchanged until the spawn call
    // returns.
    std::vector<char*> cargv;
    for (std::string& a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    const int rc = posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up the child's ends; while it held the write end of the output pipe,
    // reading could never reach end of file.
    close(toChild[0]);
    close(fromChild[1]);
    if (rc != 0) {
        pid_ = -1;
        close(toChild[1]);
        close(fromChild[0]);
        return false;
    }
    in_ = toChild[1];
    out_ = fromChild[0];
    return true;
}

bool RendezvousScript::send(const std::string& line)
{
    if (in_ < 0)
        return false;
    const std::string text = line + "\n";
    std::size_t done = 0;
    // A pipe may accept only part of the text, so writing goes on from the first unwritten byte.
    while (done < text.size()) {
        const ssize_t n = write(in_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Does at most one read and returns true if bytes came in, even when they complete no line. False
// means time-out, error or end of output; only a failed or empty read closes out_, which is how
// waitFor() tells the end from a time-out.
bool RendezvousScript::readSome(int timeoutMs)
{
    if (out_ < 0)
        return false;
    pollfd p{out_, POLLIN, 0};
    const int ready = poll(&p, 1, timeoutMs);
    if (ready <= 0)
        return false;
    char chunk[4096];
    const ssize_t n = read(out_, chunk, sizeof chunk);
    if (n <= 0) {
        close(out_);
        out_ = -1;
        return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    std::size_t nl;
    // Only complete lines become events. From "event=ready port=80\nevent=x" comes one event,
    // named ready with port 80, and "event=x" stays in buffer_ until its newline arrives. Values
    // cannot hold spaces, but may hold '=', since the first one splits the word.
    while ((nl = buffer_.find('\n')) != std::string::npos) {
        std::istringstream words(buffer_.substr(0, nl));
        buffer_.erase(0, nl + 1);
        ScriptEvent e;
        std::string word;
        while (words >> word) {
            const std::size_t eq = word.find('=');
            if (eq == std::string::npos)
                continue;
            if (word.compare(0, eq, "event") == 0)
                e.name = word.substr(eq + 1);
            else
                e.fields[word.substr(0, eq)] = word.substr(eq + 1);
        }
        // Both lists grow together, as taken_[i] belongs to events_[i].
        events_.push_back(std::move(e));
        taken_.push_back(false);
    }
    return true;
}

std::optional<ScriptEvent> RendezvousScript::waitFor(const std::string& name, std::chrono::milliseconds timeout,
                                                     const std::function<bool(const ScriptEvent&)>& match)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Kept across reads, so each event is examined once per call.
    std::size_t checked = 0;
    for (;;) {
        for (; checked < events_.size(); ++checked) {
            if (!taken_[checked] && events_[checked].name == name && (!match || match(events_[checked]))) {
                taken_[checked] = true;
                return events_[checked];
            }
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Tested after the scan, so events already collected are found even with a zero time-out
        // or after the output has closed.
        if (left.count() <= 0 || out_ < 0)
            return std::nullopt;
        readSome(static_cast<int>(left.count()));
    }
}

std::vector<ScriptEvent> RendezvousScript::seen(const std::string& name)
{
    while (readSome(0)) {
    }
    std::vector<ScriptEvent> out;
    for (const ScriptEvent& e : events_) {
        if (e.name == name)
            out.push_back(e);
    }
    return out;
}

void RendezvousScript::stop()
{
    if (in_ >= 0) {
        close(in_);
        in_ = -1;
    }
    if (pid_ > 0) {
        int status = 0;
        // The child's pid descriptor becomes readable when it ends; its output is read
        // meanwhile so that it never blocks on a full pipe.
        const int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Ends when waitpid reaps the child or five seconds have passed. Without a pid descriptor
        // the loop is skipped, and a child still running is killed below.
        while (pidFd >= 0 && waitpid(pid_, &status, WNOHANG) == 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd p[2] = {{pidFd, POLLIN, 0}, {out_, POLLIN, 0}};
            // A hang-up also leads to a read, which finds the end and closes out_. Otherwise poll
            // would keep returning at once for the closed pipe.
            if (poll(p, out_ >= 0 ? 2 : 1, static_cast<int>(left.count())) > 0 && (p[1].revents & (POLLIN | POLLHUP)))
                readSome(0);
        }
        if (pidFd >= 0)
            close(pidFd);
        // A child reaped in the loop gives -1 here, not 0, so its old pid gets no signal.
        if (waitpid(pid_, &status, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }
    if (out_ >= 0) {
        close(out_);
        out_ = -1;
    }
}
