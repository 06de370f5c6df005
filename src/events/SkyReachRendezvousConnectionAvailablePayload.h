#pragma once
// A direct UDP path to a SkyReach peer brokered by the rendezvous service (id 93).
// Ownership: `socket` passes with the event to the SkyReach lookup service, which
// builds the server's transport around it.
// A value class copied into a thread event and out again by each handler;
// any thread may build one, each thread works on its own copy.

#include <array>
#include <cstdint>
#include <sys/socket.h>
#include <wx/object.h>
#include <wx/string.h>

class SkyReachRendezvousConnectionAvailablePayload : public wxObject {
public:
    SkyReachRendezvousConnectionAvailablePayload() = default;
    SkyReachRendezvousConnectionAvailablePayload(const SkyReachRendezvousConnectionAvailablePayload&) = default;
    SkyReachRendezvousConnectionAvailablePayload&
    operator=(const SkyReachRendezvousConnectionAvailablePayload&) = default;
    ~SkyReachRendezvousConnectionAvailablePayload() override;

    std::int32_t socket = 0;               // the UDP socket that holds the path
    sockaddr_storage peerAddress{};        // socket address of the peer
    sockaddr_storage localAddress{};       // second socket address
    std::array<std::uint8_t, 16> peerId{}; // the peer's SkyReach id
    std::array<std::uint8_t, 32> localKey{};
    std::array<std::uint8_t, 32> peerKey{};
    wxString peerName;
    std::uint8_t serverMode = 0; // 1 or 0
};
