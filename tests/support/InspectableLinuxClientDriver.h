#pragma once
// The Linux bridge with the read-outs tests check it by: whether it runs,
// the kernel version it parsed, its pending requests, attached devices and
// live receive threads. Behaves exactly as the bridge; every query may be
// called from any thread.

#include "driver/LinuxClientDriver.h"

#include <cstddef>
#include <cstdint>
#include <optional>

class InspectableLinuxClientDriver : public LinuxClientDriver {
public:
    using LinuxClientDriver::LinuxClientDriver;

    bool isRunning() const { return running_.load(); }
    int kernelMajor() const { return kernelMajor_; }
    int kernelMinor() const { return kernelMinor_; }
    std::size_t pendingRequestCount() const { return pending_.size(); }
    std::size_t attachedDeviceCount() const { return attached_.size(); }
    std::optional<std::uint32_t> attachedPort(std::uint32_t address, std::uint16_t connectionId) const
    {
        return attached_.port({address, connectionId});
    }
    std::optional<std::uint32_t> attachedConfiguration(std::uint32_t address, std::uint16_t connectionId) const
    {
        return attached_.configuration({address, connectionId});
    }
    // Receive threads that have not ended yet.
    std::size_t liveReceiveThreads();
};
