#pragma once
// The 8-byte size header in front of every message on a byte stream:
// compressedSize (0 when the message follows uncompressed) and
// uncompressedSize (33 + payloadLength), both unsigned 32-bit little-endian.
// A plain value; any thread may use its own copy.

#include <array>
#include <cstddef>
#include <cstdint>

class ByteReader;
class ByteWriter;

struct FrameHeader {
    static constexpr std::size_t kSize = 8;
    // Bound of both sizes (50 MiB); a larger announced size is a corrupt stream.
    static constexpr std::uint32_t kMaxSize = 52428800;

    std::uint32_t compressedSize = 0;
    std::uint32_t uncompressedSize = 0;

    // False (and the reader failed) when fewer than kSize bytes remain.
    static bool read(ByteReader& reader, FrameHeader& out);
    void write(ByteWriter& writer) const;
    std::array<std::uint8_t, kSize> encode() const;

    bool compressed() const { return compressedSize != 0; }
    // Both sizes within kMaxSize.
    bool withinLimits() const { return compressedSize <= kMaxSize && uncompressedSize <= kMaxSize; }
    // Bytes of frame data that follow the header.
    std::uint32_t dataSize() const { return compressed() ? compressedSize : uncompressedSize; }

    bool operator==(const FrameHeader&) const = default;
};
