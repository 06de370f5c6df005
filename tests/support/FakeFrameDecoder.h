#pragma once
// The fake server's incremental frame reader: bytes go in as they arrive,
// whole frames come out. Keeps three outcomes apart: need more bytes, a
// frame, or a stream error (after which it stays failed). Bounded: sizes
// over the frame limit are errors before anything is buffered for them.
// Owned by one session thread.

#include "support/FakeCodec.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

class FakeFrameDecoder {
public:
    enum class Result { NeedMore, Frame, Error };

    struct Frame {
        bool compressed = false;
        std::uint32_t compressedSize = 0;
        std::vector<std::uint8_t> message; // the whole message, decompressed
    };

    void feed(std::span<const std::uint8_t> bytes);
    Result next(Frame& out);
    const std::string& error() const { return error_; }
    std::size_t buffered() const { return buffer_.size() - pos_; }

private:
    Result fail(std::string why);

    std::vector<std::uint8_t> buffer_;
    std::size_t pos_ = 0;
    bool failed_ = false;
    std::string error_;
};
