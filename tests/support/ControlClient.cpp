/*
 * Talks to a control server as a test client, over a Unix stream socket or over a pair of named
 * pipes, and collects the answer until the other side closes. Waiting goes through poll against a
 * steady-clock end time, so interrupted or partial transfers do not extend a deadline. request()
 * uses the socket from this process, requestAs() does the same from a forked child under another
 * user, and pipeRequest() writes one line to the request pipe and then reads the response pipe.
 * Each fills a Reply whose closed flag tells a finished answer from a cut-off one.
 */
#include "support/ControlClient.h"

#include "support/FdIo.h"
#include "support/UserSwitch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative time-out as "wait for ever". Less than a millisecond
// left also gives 0, which makes poll check once and return.
int remainingMs(Clock::time_point end)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

// Waits for events on fd until end; false on time-out.
bool waitReady(int fd, short events, Clock::time_point end)
{
    // After a signal the remaining time is worked out afresh, so repeated signals cannot stretch
    // the wait.
    for (;;) {
        pollfd p{fd, events, 0};
        const int ready = ::poll(&p, 1, remainingMs(end));
        if (ready < 0 && errno == EINTR)
            continue;
        // Hang-up and error conditions count as ready too; the caller's next read or send finds
        // out which it was.
        return ready > 0;
    }
}

// The zeroed buffer and the copy of one byte less than its size keep the path terminated. A path
// that does not fit is cut short.
sockaddr_un socketAddress(const std::string& path)
{
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

// Reads until end of file into out; false on time-out.
bool readToEnd(int fd, std::string& out, Clock::time_point end)
{
    char chunk[4096];
    for (;;) {
        if (!waitReady(fd, POLLIN, end))
            return false;
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got > 0) {
            out.append(chunk, static_cast<std::size_t>(got));
            continue;
        }
        // EAGAIN can follow a successful poll on a non-blocking descriptor and just means waiting
        // again.
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        return true; // end of file, or a reset: the answer is what came
    }
}

} // namespace

ControlClient::ControlClient(std::string socketDirectory, std::string requestPipe, std::string responsePipe)
    : socketPath_(socketDirectory + "/socket"), requestPipe_(std::move(requestPipe)),
      responsePipe_(std::move(responsePipe))
{
}

bool ControlClient::waitForSocket(std::chrono::milliseconds deadline) const
{
    // The end is checked after an attempt, so even a zero deadline tries once.
    const Clock::time_point end = Clock::now() + deadline;
    for (;;) {
        const int fd = connectSocket();
        if (fd >= 0) {
            // Closed without a request: the server answers nothing.
            ::close(fd);
            return true;
        }
        if (Clock::now() >= end)
            return false;
        ::poll(nullptr, 0, 2);
    }
}

// The caller owns the returned descriptor and must close it; -1 means that no connection was made.
int ControlClient::connectSocket() const
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const sockaddr_un address = socketAddress(socketPath_);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool ControlClient::sendAll(int fd, std::string_view bytes, std::chrono::milliseconds deadline)
{
    const Clock::time_point end = Clock::now() + deadline;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        if (!waitReady(fd, POLLOUT, end))
            return false;
        // MSG_DONTWAIT keeps a large send from blocking past the deadline once poll reports some
        // room; the rest goes out in later rounds. MSG_NOSIGNAL turns a closed peer into an error
        // return instead of a SIGPIPE that would end the test process.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
            sent += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EINTR && errno != EAGAIN)
            return false;
    }
    return true;
}

std::optional<std::string> ControlClient::readUntilClose(int fd, std::chrono::milliseconds deadline)
{
    std::string out;
    // On time-out the part already read is dropped, so an empty string always means that the peer
    // closed without sending anything.
    if (!readToEnd(fd, out, Clock::now() + deadline))
        return std::nullopt;
    return out;
}

// Reads and discards pending bytes until the close shows, so data not yet read from fd is lost. A
// reset counts as closed.
bool ControlClient::peerClosed(int fd, std::chrono::milliseconds deadline)
{
    const Clock::time_point end = Clock::now() + deadline;
    for (;;) {
        if (!waitReady(fd, POLLIN, end))
            return false;
        char byte;
        const ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR))
            return true;
    }
}

ControlClient::Reply ControlClient::request(std::string_view text, std::chrono::milliseconds deadline) const
{
    Reply reply;
    const int fd = connectSocket();
    if (fd < 0) {
        reply.error = std::string("connect: ") + std::strerror(errno);
        return reply;
    }
    reply.connected = true;
    std::string bytes(text);
    bytes.push_back('\x04');
    // A failed send does not end the exchange, as the server may have answered and closed early.
    // In that case closed is true while error still says that the send failed. Sending and reading
    // each get the whole deadline.
    if (!sendAll(fd, bytes, deadline))
        reply.error = "send failed";
    std::optional<std::string> answer = readUntilClose(fd, deadline);
    reply.closed = answer.has_value();
    reply.answer = answer.value_or(std::string());
    if (!reply.closed)
        reply.error = "no answer before the deadline";
    ::close(fd);
    return reply;
}

// Returns the open descriptor, which the caller closes, or -1 with errno from the failed open. It
// is returned even if time ran out with only part of the bytes written.
int ControlClient::writeRequestPipe(std::string_view bytes, std::chrono::milliseconds deadline) const
{
    const Clock::time_point end = Clock::now() + deadline;
    int fd = -1;
    // The server has the pipe open for reading except between two requests;
    // a non-blocking open fails with ENXIO until it has.
    for (;;) {
        fd = ::open(requestPipe_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        // Only ENXIO is worth retrying; a missing pipe or a refused permission ends the loop at
        // once.
        if (fd >= 0 || errno != ENXIO || Clock::now() >= end)
            break;
        ::poll(nullptr, 0, 2);
    }
    if (fd < 0)
        return -1;
    std::size_t written = 0;
    while (written < bytes.size()) {
        if (!waitReady(fd, POLLOUT, end))
            break;
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n > 0)
            written += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EINTR && errno != EAGAIN)
            break;
    }
    return fd;
}

ControlClient::Reply ControlClient::pipeRequest(std::string_view line, std::chrono::milliseconds deadline) const
{
    Reply reply;
    std::string bytes(line);
    // Exactly one newline is added when it is missing: "abc" becomes "abc\n", and an empty line
    // becomes "\n".
    if (bytes.empty() || bytes.back() != '\n')
        bytes.push_back('\n');
    // Fixed before the write, so reading the answer gets only the time that writing left over.
    const Clock::time_point end = Clock::now() + deadline;
    const int requestFd = writeRequestPipe(bytes, deadline);
    if (requestFd < 0) {
        reply.error = std::string("open request pipe: ") + std::strerror(errno);
        return reply;
    }
    reply.connected = true;
    ::close(requestFd);

    const int responseFd = ::open(responsePipe_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (responseFd < 0) {
        reply.error = std::string("open response pipe: ") + std::strerror(errno);
        return reply;
    }
    // Until the server opens the pipe for writing, poll reports nothing; its
    // close afterwards ends the answer.
    reply.closed = readToEnd(responseFd, reply.answer, end);
    if (!reply.closed)
        reply.error = "no answer before the deadline";
    ::close(responseFd);
    return reply;
}

ControlClient::Reply ControlClient::requestAs(uid_t uid, gid_t gid, std::string_view text,
                                              std::chrono::milliseconds deadline) const
{
    Reply reply;
    // Everything the child needs is made before the fork: after it, the
    // child of this threaded process may only make system calls.
    const sockaddr_un address = socketAddress(socketPath_);
    std::string bytes(text);
    bytes.push_back('\x04');
    // Carries the answer from the child back to this process; the exit code tells how far the
    // child got.
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        reply.error = "pipe failed";
        return reply;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(out[0]);
        ::close(out[1]);
        reply.error = "fork failed";
        return reply;
    }
    // The child leaves through _exit on every path, so it does not run the exit handlers or flush
    // the stdio buffers it inherited from the parent.
    if (child == 0) {
        ::close(out[0]);
        // The switch comes before connect because Linux records a Unix socket peer's credentials
        // at that moment.
        if (!UserSwitch::become(-1, uid, gid))
            ::_exit(3);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            ::_exit(4);
        // A server that refuses may answer and close before the request is
        // written: its answer is read all the same, as the real client does.
        const bool written = writeAll(fd, bytes.data(), bytes.size());
        char chunk[4096];
        for (;;) {
            const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
            if (got <= 0)
                break;
            if (::write(out[1], chunk, static_cast<std::size_t>(got)) != got)
                ::_exit(6);
        }
        ::_exit(written ? 0 : 5);
    }
    ::close(out[1]);
    // The parent has closed its own copy of the writing end, so end of file arrives once the child
    // is gone. The child's calls have no time limit of their own; this deadline bounds them.
    const bool ended = readToEnd(out[0], reply.answer, Clock::now() + deadline);
    ::close(out[0]);
    // Without the kill, the waitpid below could block on a child still waiting for the server.
    if (!ended)
        ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal, such as the kill above, gives -1 and so counts as not connected.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Codes 3 and 4 mean that the user switch or the connect failed; 0, 5 and 6 can only come
    // after a connection. With 5, the request was not fully written: answer holds what the server
    // sent, yet closed stays false and error reads "child ended with 5".
    reply.connected = code == 0 || code == 5 || code == 6;
    reply.closed = ended && code == 0;
    if (!reply.closed)
        reply.error = "child ended with " + std::to_string(code);
    return reply;
}
