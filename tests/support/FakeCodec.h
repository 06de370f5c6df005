#pragma once
// The fake server's own codec for wire messages and frames, written from the
// protocol's layouts and independent of the client's ProtocolMessage and
// Transport, so that a mistake in the client's framing cannot hide behind
// the same mistake here. Stateless; any thread.
//
// Message: 33-byte header (type 0, timeout 1-4, request id 5-8, context
// 9-16, callback 17-24, address 25-28, payload length 29-32, all
// little-endian), then the payload. Frame: compressed size and uncompressed
// size (little-endian 32-bit each), then the LZ4 block or the message.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// The type numbers the fake server speaks, kept apart from the client's table.
enum FakeType : std::uint8_t {
    kFakeLogin = 0,
    kFakeServerHello = 1,
    kFakeClientReady = 9,
    kFakePing = 10,
    kFakePingAck = 11,
    kFakeServerPing = 12,
    kFakeServerPingAck = 15,
    kFakeDeviceEvent = 16,
};

struct FakeMessage {
    std::uint8_t type = 0;
    std::uint32_t timeout = 0;
    std::uint32_t requestId = 0;
    std::array<std::uint8_t, 8> context{};
    std::array<std::uint8_t, 8> callback{};
    std::uint32_t address = 0;
    std::vector<std::uint8_t> payload;

    bool operator==(const FakeMessage&) const = default;
};

class FakeCodec {
public:
    static constexpr std::size_t kHeaderBytes = 33;
    static constexpr std::size_t kFrameHeaderBytes = 8;
    static constexpr std::uint32_t kFrameLimit = 52428800;
    static constexpr std::uint32_t kDefaultCompressionLimit = 384;

    // Never: raw frames. Auto: LZ4 when the message is larger than the
    // limit and the block is smaller than the message (as a real server
    // sends). Always: LZ4 for every message, even when the block is larger.
    enum class Compression { Never, Auto, Always };

    static std::vector<std::uint8_t> encodeMessage(const FakeMessage& message);
    // Exactly one message: a whole header and exactly the payload it
    // announces. On failure, error (when given) says why.
    static bool decodeMessage(std::span<const std::uint8_t> bytes, FakeMessage& out, std::string* error = nullptr);

    static std::vector<std::uint8_t> frameHeader(std::uint32_t compressedSize, std::uint32_t uncompressedSize);
    // The frame for already encoded message bytes.
    static std::vector<std::uint8_t> encodeFrame(std::span<const std::uint8_t> messageBytes,
                                                 Compression compression = Compression::Never,
                                                 std::uint32_t limit = kDefaultCompressionLimit);
    static std::vector<std::uint8_t> frame(const FakeMessage& message, Compression compression = Compression::Never,
                                           std::uint32_t limit = kDefaultCompressionLimit);
};
