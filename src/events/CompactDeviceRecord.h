#pragma once
// A DeviceEvent as the server table keeps it: the numbers and byte arrays
// as they are, every text in one UTF-8 buffer. A wxString holds four bytes
// per character and 48 of its own, so a table of many servers' records
// costs a fraction of what DeviceEvent copies would. expand gives back an
// equal DeviceEvent.
// A value class without threads of its own; guarded by its owner.

#include <array>
#include <cstdint>
#include <string>

#include "events/DeviceEvent.h"

class CompactDeviceRecord {
public:
    explicit CompactDeviceRecord(const DeviceEvent& record);

    DeviceEvent expand() const;

private:
    static constexpr std::size_t kTextCount = 10; // the DeviceEvent's wxString fields
    wxString text(std::size_t which) const;

    std::string texts_;                            // the texts one after another, UTF-8
    std::array<std::uint32_t, kTextCount> ends_{}; // where each text ends in texts_
    std::uint32_t address_ = 0;
    std::uint32_t parentHubAddress_ = 0;
    std::uint16_t idVendor_ = 0;
    std::uint16_t idProduct_ = 0;
    std::uint16_t connectionId_ = 0;
    std::uint8_t state_ = 0;
    std::uint8_t numConfigurations_ = 0;
    std::uint8_t numInterfacesInFirstConfiguration_ = 0;
    std::uint8_t firstInterfaceClass_ = 0;
    std::uint8_t firstInterfaceSubClass_ = 0;
    std::uint8_t firstInterfaceProtocol_ = 0;
    bool hideClientInfo_ = false;
    bool badSerial_ = false;
    std::uint8_t parentHubPort_ = 0;
    std::uint8_t parentHubContainerIDPrefix_ = 0;
    std::uint8_t containerIDPrefix_ = 0;
    std::uint8_t numPorts_ = 0;
    std::array<std::uint8_t, 4> boundConnectionIp_{};
    std::array<std::uint8_t, 16> connectionUUID_{};
    std::array<std::uint8_t, 16> boundConnectionUUID_{};
    std::array<std::uint8_t, 16> boundConnectionIp6_{};
    std::array<std::uint8_t, 16> parentHubContainerID_{};
    std::array<std::uint8_t, 16> containerID_{};
};
