#include "driver/KernelDeviceMonitor.h"

#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wx/log.h>

std::atomic<bool> monitorStopFlag{false};

void linuxMonitoringThreadRoutine()
{
    int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    if (fd < 0) {
        int e = errno;
        wxLogError("Error %d opening netlink socket for monitoring kernel events, %s", e, std::strerror(e));
        return;
    }
    sockaddr_nl addr = {};
    addr.nl_family = AF_NETLINK;
    addr.nl_pid = 0;
    addr.nl_groups = 1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        int e = errno;
        wxLogError("Error %d binding netlink socket for monitoring kernel events, %s", e, std::strerror(e));
        ::close(fd);
        return;
    }
    char buf[8192];
    while (!monitorStopFlag.load()) {
        pollfd p = {fd, POLLIN, 0};
        int r = ::poll(&p, 1, 500);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (r == 0)
            continue;
        // Drain what is queued; kernel events are classified elsewhere.
        while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
    }
    ::close(fd);
}
