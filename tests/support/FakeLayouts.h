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
    std::array<std::uint8_t, 16> uuid{
        {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f}};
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

// ---- Requests from the client, as the server reads them ----

// The request type numbers the fake server knows, apart from the client's table.
enum FakeRequestType : std::uint8_t {
    kFakeUseDevice = 25,
    kFakeStopUsingDevice = 35,
    kFakeRenameServer = 40,
    kFakeSetDeviceNickname = 42,
    kFakeCustomEvent = 47,
    kFakePortPowerControl = 48,
    kFakeStartServerAdmin = 54,
    kFakeRemoteExec = 56,
    kFakeIgnoreDevice = 61,
    kFakeAddReverseClient = 62,
    kFakeRemoveReverseClient = 63,
    kFakeListReverseClients = 64,
    kFakeDevicePassword = 66,
    kFakeEncryptedRequest = 69,
    kFakeToggleSkyReach = 75,
    kFakeRequestServerText = 78,
    kFakeSendServerText = 80,
    kFakeRequestDeviceTimes = 81,
    kFakeClaimPort = 83,
    kFakeReleasePort = 84,
    kFakeRequestDeviceTime = 85,
    kFakeAutoprobeOff = 87,
    kFakeAutoprobeOn = 88,
    kFakeRequestAvailableGadgets = 89,
    kFakeSendToGadget = 91,
};

// MSG_SET_DEVICE_NICKNAME payload: idVendor 0..1, idProduct 2..3, address
// 4..7, nickname 8..71, deviceSerial 72..199; exactly 200 bytes.
struct FakeNicknameRequest {
    static constexpr std::size_t kPayloadBytes = 200;
    std::uint16_t idVendor = 0;
    std::uint16_t idProduct = 0;
    std::uint32_t address = 0;
    std::string nickname;
    std::string deviceSerial;
    std::array<std::uint8_t, 64> nicknameField{};
    std::array<std::uint8_t, 128> deviceSerialField{};

    static std::optional<FakeNicknameRequest> parse(std::span<const std::uint8_t> payload,
                                                    std::string* error = nullptr);
};

// MSG_IGNORE_DEVICE payload: idVendor 0..1, idProduct 2..3, qualify-by-serial
// flag 4 (0 or 1), deviceSerial 5..132; exactly 133 bytes.
struct FakeIgnoreRequest {
    static constexpr std::size_t kPayloadBytes = 133;
    std::uint16_t idVendor = 0;
    std::uint16_t idProduct = 0;
    std::uint8_t qualifyBySerial = 0;
    std::string deviceSerial;
    std::array<std::uint8_t, 128> deviceSerialField{};

    static std::optional<FakeIgnoreRequest> parse(std::span<const std::uint8_t> payload, std::string* error = nullptr);
};

// MSG_DEVICE_PASSWORD payload: 32 lower-case hexadecimal digits of the MD5
// digest, then the user-name prefix (possibly none) without a zero byte.
struct FakePasswordRequest {
    std::string digestHex;
    std::string prefix;

    static std::optional<FakePasswordRequest> parse(std::span<const std::uint8_t> payload,
                                                    std::string* error = nullptr);
};

// A text payload that ends with exactly one zero byte, its only one
// (custom event, server text, reverse client "host:port").
std::optional<std::string> parseFakeZeroEndedText(std::span<const std::uint8_t> payload, std::string* error = nullptr);
// MSG_PORT_POWER_CONTROL: exactly 4 bytes, unsigned 32-bit.
std::optional<std::uint32_t> parseFakePortPower(std::span<const std::uint8_t> payload);
// MSG_TOGGLE_SKYREACH: exactly 1 byte, 0 or 1.
std::optional<bool> parseFakeToggleSkyReach(std::span<const std::uint8_t> payload);
// MSG_SEND_TO_GADGET: exactly 2 bytes, unsigned 16-bit target connection id.
std::optional<std::uint16_t> parseFakeSendToGadget(std::span<const std::uint8_t> payload);

// ---- Notices the server sends ----

// MSG_SERVER_CONFIG_CHANGED payload: serverName 0..127, interfaceName
// 128..164, unused 165..168, rendezvous flags 169 and 170, id 171..186, pin
// 187..190, authorised 191; older servers send a prefix (payloadLength).
struct FakeConfigChange {
    static constexpr std::size_t kFullBytes = 192;
    std::string serverName = "Renamed Server";
    std::string interfaceName = "eth1";
    bool skyReachAvailable = false;
    bool skyReachEnabled = false;
    std::array<std::uint8_t, 16> skyReachId{};
    std::array<std::uint8_t, 4> skyReachPin{};
    std::int8_t skyReachAuthorized = 0;
    std::size_t payloadLength = kFullBytes;

    std::vector<std::uint8_t> encode() const;
};
