#pragma once
// Listens on a NETLINK_KOBJECT_UEVENT socket and passes every uevent from
// the kernel to a
// KernelEventHandler. A KernelDeviceMonitor is run by the thread that calls
// run() and lives on that thread; watching() and the stop flag may be used
// from any thread.
//
// The program's monitor runs on a thread of the controller, which owns its
// stop flag and wake-up: started with the controller, stopped and joined
// when the controller is destroyed (main thread).

#include "driver/KernelEventHandler.h"
#include "driver/VhciKernel.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>

// Body of the monitor thread: a monitor that reports serial, video and
// sound capture nodes behind the virtual host controller, run until stop is
// set; wakeFd as for KernelDeviceMonitor::run. Never touches the controller
// object.
void linuxMonitoringThreadRoutine(const std::atomic<bool>& stop, int wakeFd);

class KernelDeviceMonitor {
public:
    static constexpr std::chrono::milliseconds kPollInterval{500};
    // Only an event's first string is needed; the rest of a longer
    // datagram is cut off by the receive.
    static constexpr std::size_t kReceiveBufferSize = 512;

    // The socket comes from kernel (not owned, must outlive the monitor);
    // without one, from the system's kernel interface.
    KernelDeviceMonitor(VhciKernel& kernel, KernelEventHandler& handler,
                        std::chrono::milliseconds pollInterval = kPollInterval)
        : kernel_(kernel), handler_(handler), pollInterval_(pollInterval)
    {
    }
    explicit KernelDeviceMonitor(KernelEventHandler& handler, std::chrono::milliseconds pollInterval = kPollInterval);

    // Opens and binds the socket (port id = the process id, every group),
    // then waits for events until stop is set or waiting fails, and closes
    // the socket. False when the socket could not be set up (logged).
    // wakeFd, when not negative, turns readable when stop is set: the wait
    // then has no time-out and ends with the stop; without one the stop flag
    // is looked at every poll interval.
    bool run(const std::atomic<bool>& stop, int wakeFd = -1);

    // True while run() has its socket bound and is waiting for events.
    bool watching() const { return watching_.load(); }

private:
    int openSocket();
    void watch(int fd, const std::atomic<bool>& stop, int wakeFd);
    void drain(int fd, const std::atomic<bool>& stop);

    std::unique_ptr<VhciKernel> ownedKernel_;
    VhciKernel& kernel_;
    KernelEventHandler& handler_;
    const std::chrono::milliseconds pollInterval_;
    std::atomic<bool> watching_{false};
};
