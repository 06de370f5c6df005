#pragma once
// The server's hello (MSG_SERVER_HELLO) as plain fields. Newer servers send
// longer hellos; each group of later fields is read only when the payload is
// long enough to hold it, and the has... flags tell which groups were there.
// Plain values and pure functions; any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <wx/string.h>

struct ServerHello {
    // The part every hello holds (version, name, serial, uuid, server version).
    static constexpr std::size_t kBaseLength = 187;
    static constexpr std::size_t kRemoteAdminLength = 188;
    static constexpr std::size_t kHostnameLength = 444;
    static constexpr std::size_t kInterfaceLength = 700;
    static constexpr std::size_t kSkyReachLength = 718;
    static constexpr std::size_t kSkyReachPinLength = 723;
    static constexpr std::size_t kUaspLength = 724;
    static constexpr std::uint8_t kProtocolVersion = 8;

    std::uint8_t protocolVersion = 0;
    wxString serverName;
    wxString serverSerial;
    std::array<std::uint8_t, 16> uuid{};
    std::uint8_t serverMajor = 0;
    std::uint8_t serverMinor = 0;
    std::uint8_t serverRevision = 0;

    bool hasRemoteAdmin = false;
    bool remoteAdmin = false;
    bool hasHostname = false;
    wxString hostname;
    bool hasInterfaceName = false;
    wxString interfaceName;
    bool hasSkyReach = false;
    bool skyReachAvailable = false;
    bool skyReachEnabled = false;
    std::array<std::uint8_t, 16> skyReachId{};
    bool hasSkyReachPin = false;
    std::array<std::uint8_t, 4> skyReachPin{};
    std::int8_t skyReachAuthorized = 0;
    bool hasUasp = false;
    bool uaspSupported = false;

    // The protocol version byte alone; false for an empty payload.
    static bool peekVersion(std::span<const std::uint8_t> payload, std::uint8_t& version);
    // Fills out from the payload; false (out unchanged) when the payload is
    // shorter than kBaseLength. Never reads beyond the payload.
    static bool parse(std::span<const std::uint8_t> payload, ServerHello& out);
    // A text field: up to its first zero byte; empty when not valid UTF-8.
    static wxString fieldText(std::span<const std::uint8_t> field);
};
