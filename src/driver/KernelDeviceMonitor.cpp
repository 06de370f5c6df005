#include "driver/KernelDeviceMonitor.h"

#include "driver/KernelEventClassifier.h"
#include "driver/LinuxVhciKernel.h"
#include "driver/LinuxVideoDeviceProbe.h"
#include "driver/OsDeviceReporter.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <linux/netlink.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <wx/log.h>

void linuxMonitoringThreadRoutine(const std::atomic<bool>& stop, int wakeFd)
{
    LinuxVhciKernel kernel;
    LinuxVideoDeviceProbe video;
    KernelEventClassifier classifier(kernel, video);
    OsDeviceReporter reporter(classifier);
    KernelDeviceMonitor monitor(kernel, reporter);
    monitor.run(stop, wakeFd);
}

KernelDeviceMonitor::KernelDeviceMonitor(KernelEventHandler& handler, std::chrono::milliseconds pollInterval)
    : ownedKernel_(std::make_unique<LinuxVhciKernel>()), kernel_(*ownedKernel_), handler_(handler),
      pollInterval_(pollInterval)
{
}

bool KernelDeviceMonitor::run(const std::atomic<bool>& stop, int wakeFd)
{
    int fd = openSocket();
    if (fd < 0)
        return false;
    wxLogMessage("Kernel device monitor watching kernel events");
    watching_.store(true);
    watch(fd, stop, wakeFd);
    watching_.store(false);
    ::close(fd);
    wxLogMessage("Kernel device monitor stopped");
    return true;
}

int KernelDeviceMonitor::openSocket()
{
    const EventSocketResult opened = kernel_.openEventSocket();
    if (opened.fd < 0) {
        const int e = opened.error;
        if (opened.bindFailed)
            wxLogMessage("Error %d binding netlink socket for monitoring kernel events, %s", e, std::strerror(e));
        else
            wxLogMessage("Error %d opening netlink socket for monitoring kernel events, %s", e, std::strerror(e));
        return -1;
    }
    return opened.fd;
}

void KernelDeviceMonitor::watch(int fd, const std::atomic<bool>& stop, int wakeFd)
{
    // With a wake-up descriptor the stop itself ends the wait.
    const int timeout = wakeFd >= 0 ? -1 : static_cast<int>(pollInterval_.count());
    while (!stop.load()) {
        pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        int r = ::poll(p, 2, timeout);
        if (r < 0) {
            // A signal delivered to this thread only cuts the wait short.
            if (errno == EINTR)
                continue;
            int e = errno;
            wxLogMessage("Error %d waiting for kernel events, %s", e, std::strerror(e));
            return;
        }
        // An error on the socket (an overrun) is taken by the next receive.
        if (r > 0 && p[0].revents != 0)
            drain(fd, stop);
    }
}

void KernelDeviceMonitor::drain(int fd, const std::atomic<bool>& stop)
{
    std::array<std::uint8_t, kReceiveBufferSize> buffer;
    // Any local process may send datagrams to this socket's port id, as
    // fast as it likes, so the stop flag is looked at between datagrams
    // too: an endless stream must not hold up the controller's join.
    while (!stop.load()) {
        buffer.fill(0);
        sockaddr_nl sender = {};
        socklen_t senderLength = sizeof sender;
        ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sender),
                               &senderLength);
        if (n < 0)
            return; // nothing more queued, or the receive failed
        // Only the kernel sends from port id 0; any other sender is a local
        // process making events up.
        if (senderLength < sizeof sender || sender.nl_family != AF_NETLINK || sender.nl_pid != 0)
            continue;
        std::string text;
        if (KernelEventClassifier::eventText(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)),
                                             text))
            handler_.handleKernelEvent(text);
    }
}
