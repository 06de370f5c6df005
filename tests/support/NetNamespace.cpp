#include "support/NetNamespace.h"

#include <cstdio>
#include <fcntl.h>
#include <sched.h>
#include <thread>
#include <unistd.h>

namespace {

bool runQuietly(const std::vector<std::string>& argv)
{
    ProcessResult r = Subprocess::run(argv, std::chrono::seconds(30));
    if (r.exitCode == 0)
        return true;
    std::string line;
    for (const auto& a : argv)
        line += a + " ";
    std::fprintf(stderr, "NetNamespace: '%s' failed (%d): %s\n", line.c_str(), r.exitCode, r.err.c_str());
    return false;
}

}  // namespace

bool NetNamespace::available()
{
    return ::geteuid() == 0 && ::access("/usr/bin/nsenter", X_OK) == 0 && ::access("/usr/sbin/ip", X_OK) == 0;
}

NetNamespace::NetNamespace()
{
    if (!available())
        return;
    // A short-lived thread leaves for a new namespace and hands back a handle
    // on it; the rest of the process never moves.
    int fd = -1;
    std::thread maker([&fd] {
        if (::unshare(CLONE_NEWNET) == 0)
            fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    });
    maker.join();
    fd_ = fd;
    if (ok() && !runQuietly(inside({"ip", "link", "set", "lo", "up"}))) {
        ::close(fd_);
        fd_ = -1;
    }
}

NetNamespace::~NetNamespace()
{
    if (fd_ >= 0)
        ::close(fd_);
}

std::string NetNamespace::path() const
{
    return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_);
}

std::vector<std::string> NetNamespace::inside(const std::vector<std::string>& argv) const
{
    std::vector<std::string> cmd = {"nsenter", "--net=" + path(), "--"};
    cmd.insert(cmd.end(), argv.begin(), argv.end());
    return cmd;
}

ProcessResult NetNamespace::run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) const
{
    return Subprocess::run(inside(argv), timeout);
}

bool NetNamespace::link(NetNamespace& a, const std::string& nameA, const std::string& addressA, NetNamespace& b,
                        const std::string& nameB, const std::string& addressB)
{
    if (!a.ok() || !b.ok())
        return false;
    // Made inside a, so no interface ever appears in the machine's namespace.
    return runQuietly(a.inside({"ip", "link", "add", nameA, "type", "veth", "peer", "name", nameB, "netns", b.path()})) &&
           runQuietly(a.inside({"ip", "addr", "add", addressA, "dev", nameA})) &&
           runQuietly(b.inside({"ip", "addr", "add", addressB, "dev", nameB})) &&
           runQuietly(a.inside({"ip", "link", "set", nameA, "up"})) &&
           runQuietly(b.inside({"ip", "link", "set", nameB, "up"}));
}

NetNamespace::Enter::Enter(const NetNamespace& ns)
{
    previous_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (previous_ >= 0 && ns.ok() && ::setns(ns.fd_, CLONE_NEWNET) == 0)
        entered_ = true;
}

NetNamespace::Enter::~Enter()
{
    if (entered_ && ::setns(previous_, CLONE_NEWNET) != 0)
        std::perror("NetNamespace: cannot return to the previous namespace");
    if (previous_ >= 0)
        ::close(previous_);
}
