#pragma once
// Snapshot of one server connection, re-posted as EVENT_CONNECTION_STATE on
// each change of its state or of what the server told us. A value class: built on the
// posting thread, copied into the event and out again by each handler.

#include <array>
#include <cstdint>
#include <wx/object.h>
#include <wx/string.h>

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
} // namespace tinyxml2

class ConnectionEvent : public wxObject {
public:
    // Values of `state`.
    static constexpr std::int32_t STATE_CREATED = -2;
    static constexpr std::int32_t STATE_CONNECTED = 1;
    static constexpr std::int32_t STATE_HELLO_HANDLED = 2; // added to STATE_CONNECTED
    static constexpr std::int32_t STATE_CONNECTING = 4;
    static constexpr std::int32_t STATE_CLOSED = 8;

    ConnectionEvent() = default;
    ConnectionEvent(const ConnectionEvent&) = default;
    ConnectionEvent& operator=(const ConnectionEvent&) = default;
    ~ConnectionEvent() override;

    // Writes the record as the "connection" element of the client-state
    // document: a new element of doc, not yet linked into its tree. Defined
    // with the client-state document code of the application core.
    tinyxml2::XMLElement* toXmlElement(tinyxml2::XMLDocument& doc) const;

    wxString serverName;
    wxString interfaceName;
    wxString hostname;
    wxString host; // the address the connection uses
    wxString serverSerial;
    std::uint8_t serverMajor = 0;
    std::uint8_t serverMinor = 0;
    std::uint8_t serverRevision = 0;
    bool remoteAdmin = false;
    std::int32_t port = 0; // server port of the connection's transport
    bool error = false;    // the connection ended with an error
    bool secure = false;   // the transport is TLS
    std::uint16_t connectionId = 0;
    std::int32_t state = 0;
    // Local-time seconds since 1970 (wxGetLocalTime) when the connection was
    // made; 0 until then.
    std::int64_t connectedTime = 0;
    std::array<std::uint8_t, 16> uuid{}; // every DeviceEvent of the connection carries it as connectionUUID
    std::array<std::uint8_t, 16> transportId{};
    bool skyReachAvailable = false;
    bool skyReachEnabled = false;
    std::array<std::uint8_t, 16> skyReachId{};
    std::array<std::uint8_t, 4> skyReachPin{};
    std::int8_t skyReachAuthorized = 0;
};
