#include "support/PlantingUser.h"

#include "support/UserSwitch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

namespace {

// The child's own bound, whatever the test does.
constexpr auto kChildLifetime = std::chrono::seconds(60);

bool stopRequested(int stopFd, int timeoutMs)
{
    pollfd p{stopFd, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) != 0;
}

void closeIfOpen(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// One plant, after removing what this user put there when told to; true
// when the new one is in place. Planting whenever the name is free is what
// beats a program that clears the name first and creates its own after.
bool plantOnce(const std::string& path, PlantingUser::Kind kind, const std::string& target, bool removeFirst)
{
    switch (kind) {
    case PlantingUser::Kind::directory:
        if (removeFirst)
            ::rmdir(path.c_str());
        return ::mkdir(path.c_str(), 0777) == 0;
    case PlantingUser::Kind::linkToDirectory:
        if (removeFirst)
            ::unlink(path.c_str());
        return ::symlink(target.c_str(), path.c_str()) == 0;
    case PlantingUser::Kind::fifo:
    case PlantingUser::Kind::readingFifo:
        if (removeFirst)
            ::unlink(path.c_str());
        return ::mkfifo(path.c_str(), 0666) == 0;
    }
    return false;
}

} // namespace

PlantingUser::PlantingUser(std::string path, Kind kind, uid_t uid, const std::string& mountNamespace)
{
    int stop[2], ready[2], report[2];
    if (::pipe2(stop, O_CLOEXEC) != 0)
        return;
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        ::close(stop[0]);
        ::close(stop[1]);
        return;
    }
    if (::pipe2(report, O_CLOEXEC) != 0) {
        for (int fd : {stop[0], stop[1], ready[0], ready[1]})
            ::close(fd);
        return;
    }
    const int mountNs = ::open(mountNamespace.c_str(), O_RDONLY | O_CLOEXEC);
    pid_ = ::fork();
    if (pid_ == 0) {
        // The parent's ends: the stop pipe must close when the parent closes it.
        for (int fd : {stop[1], ready[0], report[0]})
            ::close(fd);
        runChild(path, kind, uid, mountNs, stop[0], ready[1], report[1]);
    }
    if (mountNs >= 0)
        ::close(mountNs);
    ::close(stop[0]);
    ::close(ready[1]);
    ::close(report[1]);
    stop_ = stop[1];
    ready_ = ready[0];
    report_ = report[0];
}

PlantingUser::~PlantingUser()
{
    stop();
}

bool PlantingUser::waitForFirstPlant(std::chrono::milliseconds timeout)
{
    if (ready_ < 0)
        return false;
    pollfd p{ready_, POLLIN, 0};
    char byte = 0;
    return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1 && ::read(ready_, &byte, 1) == 1;
}

long PlantingUser::stop()
{
    if (pid_ <= 0)
        return -1;
    // Closing the stop pipe ends the child's loop.
    closeIfOpen(stop_);
    long count = -1;
    if (report_ >= 0 && ::read(report_, &count, sizeof count) != static_cast<ssize_t>(sizeof count))
        count = -1;
    if (count < 0)
        ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    closeIfOpen(ready_);
    closeIfOpen(report_);
    return count;
}

void PlantingUser::runChild(const std::string& path, Kind kind, uid_t uid, int mountNs, int stopFd, int readyFd,
                            int reportFd)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (mountNs < 0 || !UserSwitch::become(mountNs, uid, uid))
        ::_exit(1);
    const std::string target = "/tmp/planted-target-" + std::to_string(::getpid());
    if (kind == Kind::linkToDirectory && ::mkdir(target.c_str(), 0777) != 0)
        ::_exit(1);

    const auto end = std::chrono::steady_clock::now() + kChildLifetime;
    long count = 0;
    if (kind == Kind::readingFifo) {
        // Planted once, then held open for reading and writing, so that it
        // never blocks and sees every byte another process writes into it.
        while (!plantOnce(path, kind, target, false)) {
            if (stopRequested(stopFd, 5) || std::chrono::steady_clock::now() > end)
                ::_exit(1);
        }
        const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK);
        if (fd < 0)
            ::_exit(1);
        (void)!::write(readyFd, "r", 1);
        pollfd fds[2] = {{stopFd, POLLIN, 0}, {fd, POLLIN, 0}};
        while (std::chrono::steady_clock::now() < end && ::poll(fds, 2, 100) >= 0 && fds[0].revents == 0) {
            char buffer[512];
            const ssize_t n = (fds[1].revents & POLLIN) != 0 ? ::read(fd, buffer, sizeof buffer) : 0;
            if (n > 0)
                count += n;
        }
    } else {
        bool told = false;
        for (unsigned long round = 0;; ++round) {
            // Now and then its own plant is removed and made again.
            if (plantOnce(path, kind, target, (round & 15) == 15)) {
                ++count;
                if (!told)
                    told = ::write(readyFd, "r", 1) == 1;
            }
            if (stopRequested(stopFd, 0) || ((round & 1023) == 0 && std::chrono::steady_clock::now() > end))
                break;
        }
    }
    (void)!::write(reportFd, &count, sizeof count);
    ::_exit(0);
}
