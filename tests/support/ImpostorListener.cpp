#include "support/ImpostorListener.h"

#include "support/UserSwitch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace {

constexpr int kConnectionWaitMs = 20000;

} // namespace

ImpostorListener::ImpostorListener(const std::string& socketDirectory, uid_t uid, const std::string& mountNamespace)
{
    int ready[2], report[2];
    if (::pipe2(ready, O_CLOEXEC) != 0)
        return;
    if (::pipe2(report, O_CLOEXEC) != 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        return;
    }
    const int mountNs = mountNamespace.empty() ? -1 : ::open(mountNamespace.c_str(), O_RDONLY | O_CLOEXEC);
    pid_ = ::fork();
    if (pid_ == 0)
        serve(socketDirectory, uid, mountNs, ready[1], report[1]);
    if (mountNs >= 0)
        ::close(mountNs);
    ::close(ready[1]);
    ::close(report[1]);
    char byte = 0;
    // The parent's write ends are closed by now, so a child that exits before it listens gives end
    // of file here instead of blocking the constructor.
    listening_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    report_ = report[0];
}

ImpostorListener::~ImpostorListener()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (report_ >= 0)
        ::close(report_);
}

long ImpostorListener::received()
{
    long count = -2;
    // The child reports once and exits, so a second call meets end of file and returns -2.
    if (report_ < 0 || ::read(report_, &count, sizeof count) != static_cast<ssize_t>(sizeof count))
        return -2;
    return count;
}

void ImpostorListener::serve(const std::string& socketDirectory, uid_t uid, int mountNs, int ready, int report)
{
    if (!UserSwitch::become(mountNs, uid, uid))
        ::_exit(1);
    ::mkdir(socketDirectory.c_str(), 0777);
    ::chmod(socketDirectory.c_str(), 0777);
    const std::string path = socketDirectory + "/socket";
    ::unlink(path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0)
        ::_exit(2);
    (void)!::write(ready, "r", 1);
    long count = -1;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kConnectionWaitMs) == 1) {
        const int c = ::accept(fd, nullptr, nullptr);
        count = 0;
        char buffer[512];
        for (ssize_t n; (n = ::read(c, buffer, sizeof buffer)) > 0;)
            count += n;
        (void)!::send(c, "OK", 2, MSG_NOSIGNAL);
        ::close(c);
    }
    (void)!::write(report, &count, sizeof count);
    ::_exit(0);
}
