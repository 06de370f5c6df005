#include "support/NetNamespace.h"

#include <cstdio>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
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

bool transmitting(const NetNamespace& ns, const std::string& name)
{
    ProcessResult r = ns.run({"ip", "-o", "link", "show", "dev", name});
    return r.exitCode == 0 && r.out.find("state UP") != std::string::npos &&
           r.out.find("qdisc noop") == std::string::npos;
}

// A veth end brought up before its peer gets its transmit queue only when the
// kernel's link watch sees the carrier, which it may put off for a second or
// more; until then everything sent through it is dropped. Waits for the
// link change the kernel announces once the queue is there.
bool waitUntilTransmitting(const NetNamespace& ns, const std::string& name, std::chrono::milliseconds timeout)
{
    bool up = false;
    std::thread watcher([&] {
        NetNamespace::Enter inside(ns);
        if (!inside.ok())
            return;
        int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        local.nl_groups = RTMGRP_LINK;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            if (fd >= 0)
                ::close(fd);
            return;
        }
        auto until = std::chrono::steady_clock::now() + timeout;
        // Subscribed before the first look, so no announcement is missed.
        while (!(up = transmitting(ns, name))) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                break;
            char drain[8192];
            while (::recv(fd, drain, sizeof drain, MSG_DONTWAIT) > 0) {
            }
        }
        ::close(fd);
    });
    watcher.join();
    if (!up)
        std::fprintf(stderr, "NetNamespace: %s never got its transmit queue\n", name.c_str());
    return up;
}

} // namespace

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
    return runQuietly(
               a.inside({"ip", "link", "add", nameA, "type", "veth", "peer", "name", nameB, "netns", b.path()})) &&
           runQuietly(a.inside({"ip", "addr", "add", addressA, "dev", nameA})) &&
           runQuietly(b.inside({"ip", "addr", "add", addressB, "dev", nameB})) &&
           runQuietly(a.inside({"ip", "link", "set", nameA, "up"})) &&
           runQuietly(b.inside({"ip", "link", "set", nameB, "up"})) &&
           waitUntilTransmitting(a, nameA, std::chrono::seconds(30)) &&
           waitUntilTransmitting(b, nameB, std::chrono::seconds(30));
}

NetNamespace::Enter::Enter(const NetNamespace& ns)
{
    join(ns.fd_);
}

NetNamespace::Enter::Enter(const std::string& namespaceFile)
{
    const int fd = ::open(namespaceFile.c_str(), O_RDONLY | O_CLOEXEC);
    join(fd);
    if (fd >= 0)
        ::close(fd);
}

void NetNamespace::Enter::join(int fd)
{
    previous_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (previous_ >= 0 && fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0)
        entered_ = true;
}

NetNamespace::Enter::~Enter()
{
    if (entered_ && ::setns(previous_, CLONE_NEWNET) != 0)
        std::perror("NetNamespace: cannot return to the previous namespace");
    if (previous_ >= 0)
        ::close(previous_);
}
