#pragma once
// New settings a server reported for its connection (id 38).
// A value class copied into a thread event and out again by each handler;
// any thread may build one, each thread works on its own copy.

#include <array>
#include <cstdint>
#include <wx/object.h>
#include <wx/string.h>

class ServerConfigChangedEvent : public wxObject {
public:
    ServerConfigChangedEvent() = default;
    ServerConfigChangedEvent(const ServerConfigChangedEvent&) = default;
    ServerConfigChangedEvent& operator=(const ServerConfigChangedEvent&) = default;
    ~ServerConfigChangedEvent() override;

    std::uint16_t connectionId = 0;
    wxString serverName;
    wxString interfaceName;
    bool skyReachAvailable = false;
    bool skyReachEnabled = false;
    std::array<std::uint8_t, 16> skyReachId{};
    std::array<std::uint8_t, 4> skyReachPin{};
    std::int8_t skyReachAuthorized = 0;
};
