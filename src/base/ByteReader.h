#pragma once
// Bounds-checked cursor over received bytes. Every read reports failure instead
// of reading past the end; once a read fails the reader stays failed.
// Not thread-safe; owned by the parsing code that creates it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

class ByteReader {
public:
    explicit ByteReader(std::span<const std::uint8_t> data) : data_(data) {}
    ByteReader(const void* data, std::size_t size) : data_(static_cast<const std::uint8_t*>(data), size) {}

    std::size_t remaining() const { return ok_ ? data_.size() - pos_ : 0; }
    std::size_t position() const { return pos_; }
    std::size_t size() const { return data_.size(); }
    bool ok() const { return ok_; }
    bool atEnd() const { return remaining() == 0; }

    bool u8(std::uint8_t& v);
    bool u16le(std::uint16_t& v);
    bool u32le(std::uint32_t& v);
    bool u64le(std::uint64_t& v);
    bool u16be(std::uint16_t& v);
    bool u32be(std::uint32_t& v);
    bool u64be(std::uint64_t& v);
    bool i32le(std::int32_t& v);
    bool i32be(std::int32_t& v);
    // Copies exactly n bytes.
    bool bytes(void* out, std::size_t n);
    // A view of the next n bytes, consumed.
    bool view(std::size_t n, std::span<const std::uint8_t>& out);
    bool skip(std::size_t n);
    // Moves to an absolute offset within the data.
    bool seek(std::size_t offset);
    // Reads a fixed-size field of n bytes holding a text that may end with a
    // zero byte before n; the text stops at the first zero or at n.
    bool fixedString(std::size_t n, std::string& out);
    // Reads a zero-terminated text; fails when no zero byte follows within the data.
    bool cString(std::string& out);

    std::span<const std::uint8_t> rest() const { return ok_ ? data_.subspan(pos_) : std::span<const std::uint8_t>(); }

private:
    bool need(std::size_t n);
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};
