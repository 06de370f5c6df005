#pragma once
// A server's latest record of one of its USB devices, sent as
// EVENT_DEVICE_STATE. (connectionId, address) is the device's key.
// A value class: built on the posting thread, copied into the event and out
// again by each handler.

#include <array>
#include <cstdint>
#include <span>
#include <wx/object.h>
#include <wx/string.h>

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
} // namespace tinyxml2

class DeviceEvent : public wxObject {
public:
    // Values of `state`.
    static constexpr std::uint8_t STATE_PRESENT = 1;
    static constexpr std::uint8_t STATE_IN_USE = 2;

    DeviceEvent() = default;
    DeviceEvent(const DeviceEvent&) = default;
    DeviceEvent& operator=(const DeviceEvent&) = default;
    ~DeviceEvent() override;

    // Fills the fields a MSG_DEVICE_EVENT payload carries (everything but
    // connectionId, serverSerial, serverName, serverInterfaceName,
    // connectionUUID and badSerial, which come from the receiving connection).
    // A field is taken only when it fits whole in the payload; the others keep
    // their values. Texts end at their first zero byte or at the field's end
    // and are decoded as UTF-8. Never reads past the payload.
    void readDeviceEventPayload(std::span<const std::uint8_t> payload);

    // Flag 1 of the server's device-state byte is bit 0, flag 2 bit 1; the
    // other bits are dropped.
    static std::uint8_t stateFromWire(std::uint8_t deviceState)
    {
        return static_cast<std::uint8_t>(deviceState & 0x03);
    }

    // In use by this client: flag 2 set and bound to this very connection.
    bool isInUseByThisClient() const { return (state & STATE_IN_USE) != 0 && boundConnectionUUID == connectionUUID; }

    // A single-configuration mass-storage device.
    bool isSingleConfigMassStorage() const { return numConfigurations == 1 && firstInterfaceClass == 8; }

    // Writes the record as a "device" element of the client-state document: a
    // new element of doc, not yet linked into its tree. Defined with the
    // client-state document code of the application core.
    tinyxml2::XMLElement* toXmlElement(tinyxml2::XMLDocument& doc) const;

    wxString vendor;
    wxString product;
    std::uint16_t idVendor = 0;
    std::uint16_t idProduct = 0;
    std::uint32_t address = 0;
    std::uint16_t connectionId = 0;
    std::uint8_t state = 0;
    wxString serverSerial;
    wxString serverName;
    wxString serverInterfaceName;
    wxString deviceSerial;
    std::array<std::uint8_t, 16> connectionUUID{};
    std::array<std::uint8_t, 16> boundConnectionUUID{};
    std::array<std::uint8_t, 4> boundConnectionIp{};
    std::array<std::uint8_t, 16> boundConnectionIp6{};
    wxString boundClientHostname;
    wxString nickname;
    wxString clientId;
    std::uint8_t numConfigurations = 0;
    std::uint8_t numInterfacesInFirstConfiguration = 0;
    std::uint8_t firstInterfaceClass = 0;
    std::uint8_t firstInterfaceSubClass = 0;
    std::uint8_t firstInterfaceProtocol = 0;
    bool hideClientInfo = false;
    bool badSerial = false;
    std::uint8_t parentHubPort = 0;
    std::uint32_t parentHubAddress = 0;
    std::array<std::uint8_t, 16> parentHubContainerID{};
    std::uint8_t parentHubContainerIDPrefix = 0;
    std::array<std::uint8_t, 16> containerID{};
    std::uint8_t containerIDPrefix = 0;
    std::uint8_t numPorts = 0;
    wxString boundTime;
};
