/*
 * Turns message structs into wire bytes and back, and wraps those bytes in length-prefixed frames.
 * Sending runs from frame() through encodeMessage() to encodeFrame(), which picks LZ4 or raw data
 * and puts the result of frameHeader() in front. decodeMessage() reverses only the message step,
 * so frame headers must be removed and LZ4 data unpacked before it is called. The order of writes
 * in encodeMessage() and of reads in decodeMessage() must stay the same.
 */
#include "support/FakeCodec.h"

#include "base/ByteReader.h"
#include "base/ByteWriter.h"

#include <lz4.h>

std::vector<std::uint8_t> FakeCodec::encodeMessage(const FakeMessage& m)
{
    ByteWriter w(kHeaderBytes + m.payload.size());
    w.u8(m.type);                                          // 0
    w.u32le(m.timeout);                                    // 1..4
    w.u32le(m.requestId);                                  // 5..8
    w.bytes(m.context.data(), m.context.size());           // 9..16
    w.bytes(m.callback.data(), m.callback.size());         // 17..24
    w.u32le(m.address);                                    // 25..28
    w.u32le(static_cast<std::uint32_t>(m.payload.size())); // 29..32
    w.bytes(m.payload.data(), m.payload.size());
    return w.take();
}

bool FakeCodec::decodeMessage(std::span<const std::uint8_t> bytes, FakeMessage& out, std::string* error)
{
    auto fail = [&](const char* why) {
        if (error)
            *error = why;
        return false;
    };
    ByteReader r(bytes);
    FakeMessage m;
    std::uint32_t length = 0;
    r.u8(m.type);
    r.u32le(m.timeout);
    r.u32le(m.requestId);
    r.bytes(m.context.data(), m.context.size());
    r.bytes(m.callback.data(), m.callback.size());
    r.u32le(m.address);
    r.u32le(length);
    // The reads above are checked together here, before the length they produced is used.
    if (!r.ok())
        return fail("message shorter than its 33-byte header");
    // Missing and surplus bytes both fail: a 40-byte message must announce exactly 7 payload
    // bytes.
    if (r.remaining() != length)
        return fail("payload length does not match the message size");
    m.payload.assign(r.rest().begin(), r.rest().end());
    // Written only on success, so a failed decode leaves the caller's message as it was.
    out = std::move(m);
    return true;
}

std::vector<std::uint8_t> FakeCodec::frameHeader(std::uint32_t compressedSize, std::uint32_t uncompressedSize)
{
    ByteWriter w(kFrameHeaderBytes);
    w.u32le(compressedSize).u32le(uncompressedSize);
    return w.take();
}

std::vector<std::uint8_t> FakeCodec::encodeFrame(std::span<const std::uint8_t> bytes, Compression compression,
                                                 std::uint32_t limit)
{
    const auto size = static_cast<std::uint32_t>(bytes.size());
    // The comparison is strict: with a limit of 384, Auto sends 384 bytes raw and tries LZ4 from
    // 385.
    if (compression != Compression::Never && (compression == Compression::Always || size > limit)) {
        std::vector<std::uint8_t> block(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(size))));
        const int packed =
            LZ4_compress_default(reinterpret_cast<const char*>(bytes.data()), reinterpret_cast<char*>(block.data()),
                                 static_cast<int>(size), static_cast<int>(block.size()));
        // A result of 0 means LZ4 failed, and then even Always falls through to a raw frame.
        if (packed > 0 && (compression == Compression::Always || static_cast<std::uint32_t>(packed) < size)) {
            std::vector<std::uint8_t> out = frameHeader(static_cast<std::uint32_t>(packed), size);
            out.insert(out.end(), block.begin(), block.begin() + packed);
            return out;
        }
    }
    // A compressed size of 0 marks raw data, whose length is then the uncompressed size.
    std::vector<std::uint8_t> out = frameHeader(0, size);
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

std::vector<std::uint8_t> FakeCodec::frame(const FakeMessage& message, Compression compression, std::uint32_t limit)
{
    const std::vector<std::uint8_t> bytes = encodeMessage(message);
    return encodeFrame(bytes, compression, limit);
}
