#include "support/UnreadAnswerHog.h"

#include "support/UserSwitch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace {

[[noreturn]] void hog(int ns, uid_t uid, const sockaddr_un& address, const std::string& bytes)
{
    if (!UserSwitch::become(ns, uid, uid))
        ::_exit(3);
    std::array<pollfd, UnreadAnswerHog::CONNECTIONS> fds{};
    for (pollfd& p : fds)
        p.fd = -1;
    for (;;) {
        for (pollfd& p : fds) {
            if (p.fd >= 0)
                continue;
            p.fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (p.fd >= 0 && ::connect(p.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
                ::send(p.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            p.events = 0; // only the hang-up of a dropped connection
        }
        // Paces the reconnecting a little; the answers are never read.
        ::poll(nullptr, 0, 5);
        if (::poll(fds.data(), fds.size(), 0) <= 0)
            continue;
        for (pollfd& p : fds) {
            if (p.revents != 0) {
                ::close(p.fd);
                p.fd = -1;
            }
        }
    }
}

} // namespace

UnreadAnswerHog::UnreadAnswerHog(const std::string& socketPath, uid_t uid, const std::string& request,
                                 const std::string& mountNamespace)
{
    // Everything the child uses is made before the fork: after it, the
    // child of this threaded process may only make system calls.
    const int ns = mountNamespace.empty() ? -1 : ::open(mountNamespace.c_str(), O_RDONLY | O_CLOEXEC);
    if (!mountNamespace.empty() && ns < 0)
        return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    const std::string bytes = request + '\x04';
    pid_ = ::fork();
    if (pid_ == 0)
        hog(ns, uid, address, bytes);
    if (ns >= 0)
        ::close(ns);
}

void UnreadAnswerHog::stop()
{
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}
