/*
 * Cuts a byte stream into frames: feed() appends to a buffer, and each next() call tries to take
 * one frame from the unread part that starts at pos_. A caller repeats next() until it stops
 * returning Frame, since one feed may complete several. The first error sets failed_, after which
 * feed() ignores input and next() returns only Error.
 */
#include "support/FakeFrameDecoder.h"

#include "base/ByteReader.h"

#include <lz4.h>

void FakeFrameDecoder::feed(std::span<const std::uint8_t> bytes)
{
    if (failed_)
        return;
    // Drop what was consumed before the buffer grows again.
    if (pos_ > 0 && pos_ == buffer_.size()) {
        buffer_.clear();
        pos_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

FakeFrameDecoder::Result FakeFrameDecoder::fail(std::string why)
{
    failed_ = true;
    error_ = std::move(why);
    return Result::Error;
}

FakeFrameDecoder::Result FakeFrameDecoder::next(Frame& out)
{
    if (failed_)
        return Result::Error;
    ByteReader r(std::span<const std::uint8_t>(buffer_).subspan(pos_));
    std::uint32_t compressedSize = 0, uncompressedSize = 0;
    // pos_ has not moved, so the next call reads the same header again once more bytes are in.
    if (!r.u32le(compressedSize) || !r.u32le(uncompressedSize))
        return Result::NeedMore;
    if (compressedSize > FakeCodec::kFrameLimit || uncompressedSize > FakeCodec::kFrameLimit)
        return fail("frame size over the limit: " + std::to_string(compressedSize) + "/" +
                    std::to_string(uncompressedSize));
    if (uncompressedSize < FakeCodec::kHeaderBytes)
        return fail("frame shorter than a message header: " + std::to_string(uncompressedSize));
    // Sizes 0/40 mean 40 raw bytes follow; 30/40 mean a 30-byte LZ4 block.
    const std::uint32_t dataSize = compressedSize ? compressedSize : uncompressedSize;
    std::span<const std::uint8_t> data;
    if (!r.view(dataSize, data))
        return Result::NeedMore;

    Frame f;
    f.compressed = compressedSize != 0;
    f.compressedSize = compressedSize;
    if (f.compressed) {
        f.message.resize(uncompressedSize);
        const int n =
            LZ4_decompress_safe(reinterpret_cast<const char*>(data.data()), reinterpret_cast<char*>(f.message.data()),
                                static_cast<int>(compressedSize), static_cast<int>(uncompressedSize));
        // LZ4 returns a negative number for a malformed block, and a smaller count when the block
        // holds less than announced.
        if (n < 0 || static_cast<std::uint32_t>(n) != uncompressedSize)
            return fail("LZ4 block does not decode to the announced size: " + std::to_string(n));
    } else {
        f.message.assign(data.begin(), data.end());
    }
    // Advances only past a whole, decoded frame: 48 bytes for sizes 0/40.
    pos_ += FakeCodec::kFrameHeaderBytes + dataSize;
    out = std::move(f);
    return Result::Frame;
}
