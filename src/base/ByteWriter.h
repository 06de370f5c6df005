#pragma once
// Builds outgoing messages field by field, into a growing byte vector or
// into a fixed span the caller owns. The span form takes no heap memory:
// the data path writes its headers with it straight into their blocks.
// Not thread-safe; owned by the code building one message.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

class ByteWriter {
public:
    ByteWriter() = default;
    explicit ByteWriter(std::size_t reserve) { buf_.reserve(reserve); }
    // Writes into `into`, never past its end: a field that does not fit is
    // dropped whole and fits() turns false.
    explicit ByteWriter(std::span<std::uint8_t> into) : into_(into), fixed_(true) {}

    ByteWriter& u8(std::uint8_t v);
    ByteWriter& u16le(std::uint16_t v);
    ByteWriter& u32le(std::uint32_t v);
    ByteWriter& u64le(std::uint64_t v);
    ByteWriter& u16be(std::uint16_t v);
    ByteWriter& u32be(std::uint32_t v);
    ByteWriter& u64be(std::uint64_t v);
    ByteWriter& bytes(const void* data, std::size_t n);
    ByteWriter& zeros(std::size_t n);
    // Writes the text into a field of exactly n bytes, cut to n - 1 and zero-filled.
    ByteWriter& fixedString(std::string_view s, std::size_t n);
    // Writes the text followed by one zero byte.
    ByteWriter& cString(std::string_view s);
    // Overwrites 4 bytes little-endian at an earlier offset (length fields).
    void patchU32le(std::size_t offset, std::uint32_t v);

    std::size_t size() const { return fixed_ ? used_ : buf_.size(); }
    bool fits() const { return !overflow_; }
    // The vector form's bytes.
    const std::vector<std::uint8_t>& data() const { return buf_; }
    std::vector<std::uint8_t> take() { return std::move(buf_); }

private:
    template <class T> ByteWriter& number(T v, bool bigEndian);
    // Room for n more bytes, or null (the span form when full).
    std::uint8_t* append(std::size_t n);

    std::vector<std::uint8_t> buf_;
    std::span<std::uint8_t> into_;
    std::size_t used_ = 0;
    bool fixed_ = false;
    bool overflow_ = false;
};
