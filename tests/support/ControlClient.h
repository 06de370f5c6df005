#pragma once
// A control-channel client for tests: requests over the control socket or the
// pipe pair, raw bytes for hostile input, and requests from a child process
// running as another user. Every call has a deadline, so a server that never
// answers fails the test instead of hanging it. Paths are explicit so tests
// can point it at their own endpoints, or at a whole-program sandbox's.
// Stateless apart from the paths: any thread may use one object.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

class ControlClient {
public:
    struct Reply {
        bool connected = false; // the request reached the server
        bool closed = false;    // the server closed its end (the answer is complete)
        std::string answer;
        std::string error; // what went wrong when not connected or not closed
    };

    static constexpr std::chrono::milliseconds DEFAULT_DEADLINE{10000};

    ControlClient(std::string socketDirectory, std::string requestPipe, std::string responsePipe);

    const std::string& socketPath() const { return socketPath_; }

    // The text, the byte 0x04, then the answer until the server closes.
    Reply request(std::string_view text, std::chrono::milliseconds deadline = DEFAULT_DEADLINE) const;
    // Writes the line (a newline is added unless it ends with one) to the
    // request pipe, then reads the response pipe until the server closes it.
    Reply pipeRequest(std::string_view line, std::chrono::milliseconds deadline = DEFAULT_DEADLINE) const;
    // As request(), from a child process with this uid and gid.
    Reply requestAs(uid_t uid, gid_t gid, std::string_view text,
                    std::chrono::milliseconds deadline = DEFAULT_DEADLINE) const;

    // Waits until the server accepts connections on its socket (it sets the
    // socket up on its own thread after start); connects once and closes.
    bool waitForSocket(std::chrono::milliseconds deadline = DEFAULT_DEADLINE) const;
    // A connected socket (close-on-exec, blocking), or -1.
    int connectSocket() const;
    // Writes to the request pipe without reading an answer: returns the open
    // write end (the caller closes it), or -1 when no server reads the pipe
    // within the deadline.
    int writeRequestPipe(std::string_view bytes, std::chrono::milliseconds deadline = DEFAULT_DEADLINE) const;
    const std::string& responsePipe() const { return responsePipe_; }

    // Raw helpers on any descriptor. sendAll stops early when the peer goes
    // away; both return false on failure or when the deadline passes.
    static bool sendAll(int fd, std::string_view bytes, std::chrono::milliseconds deadline = DEFAULT_DEADLINE);
    // Everything until the peer closes; nullopt when the deadline passes first.
    static std::optional<std::string> readUntilClose(int fd, std::chrono::milliseconds deadline = DEFAULT_DEADLINE);
    // True when the peer has closed (or reset) the connection within the deadline.
    static bool peerClosed(int fd, std::chrono::milliseconds deadline);

private:
    std::string socketPath_;
    std::string requestPipe_;
    std::string responsePipe_;
};
