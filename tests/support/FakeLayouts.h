#pragma once
// Payload layouts the fake server speaks, written from the protocol's
// tables: the client's login (parsed), the server hello and the device
// record (built, optionally cut to an older server's shorter length), the
// client's server-ping answer. Plain values; any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// MSG_LOGIN payload: clientId 0..63, clientHostName 64..127, version 128..130, 0 at 131.
struct FakeLogin {
    static constexpr std::size_t kPayloadBytes = 132;
    std::string clientId;
    std::string clientHostName;
    std::array<std::uint8_t, 3> version{};
    std::uint8_t reserved = 0;
    // The raw 64-byte fields, to check what follows the terminating zero.
    std::array<std::uint8_t, 64> clientIdField{};
    std::array<std::uint8_t, 64> clientHostNameField{};

    static std::optional<FakeLogin> parse(std::span<const std::uint8_t> payload, std::string* error = nullptr);
    std::vector<std::uint8_t> encode() const;
};

// MSG_SERVER_HELLO payload; the full layout is 724 bytes, older servers send
// a prefix of it (payloadLength).
struct FakeHello {
    static constexpr std::size_t kFullBytes = 724;
    std::uint8_t protocolVersion = 8;
    std::string serverName = "Fake Server";
    std::string serverSerial = "FAKE-0001";
    std::array<std::uint8_t, 16> uuid{{0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                                       0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f}};
    std::uint8_t major = 6, minor = 0, revision = 2;
    bool remoteAdmin = false;
    std::string hostname = "fakehost";
    std::string interfaceName = "lo";
    bool skyReachAvailable = false;
    bool skyReachEnabled = false;
    std::array<std::uint8_t, 16> skyReachId{};
    std::array<std::uint8_t, 4> skyReachPin{};
    std::int8_t skyReachAuthorized = 0;
    bool uaspSupported = false;
    std::size_t payloadLength = kFullBytes;

    std::vector<std::uint8_t> encode() const;
};

// MSG_DEVICE_EVENT payload; the full layout is 571 bytes.
struct FakeDevice {
    static constexpr std::size_t kFullBytes = 571;
    std::uint16_t idVendor = 0x1234;
    std::uint16_t idProduct = 0x5678;
    std::string vendor = "Fake Vendor";
    std::string product = "Fake Device";
    std::uint32_t address = 1;
    std::uint8_t deviceState = 0;
    std::array<std::uint8_t, 16> boundConnectionUUID{};
    std::array<std::uint8_t, 4> boundConnectionIp{};
    std::string nickname;
    std::uint8_t numConfigurations = 1;
    std::uint8_t numInterfacesInFirstConfiguration = 1;
    std::uint8_t firstInterfaceClass = 0xff;
    std::uint8_t firstInterfaceSubClass = 0;
    std::uint8_t firstInterfaceProtocol = 0;
    std::string clientId;
    std::array<std::uint8_t, 16> boundConnectionIp6{};
    std::string deviceSerial = "SERIAL-1";
    std::string boundClientHostname;
    bool hideClientInfo = false;
    std::uint8_t parentHubPort = 0;
    std::uint32_t parentHubAddress = 0;
    std::array<std::uint8_t, 16> parentHubContainerID{};
    std::uint8_t parentHubContainerIDPrefix = 0;
    std::array<std::uint8_t, 16> containerID{};
    std::uint8_t containerIDPrefix = 0;
    std::uint8_t numPorts = 0;
    std::string boundTime;
    std::size_t payloadLength = kFullBytes;

    std::vector<std::uint8_t> encode() const;
};

// MSG_SERVER_PING_ACK payload: the client's time, seconds since 1970, low 32 bits.
std::optional<std::uint32_t> parseServerPingAck(std::span<const std::uint8_t> payload);
