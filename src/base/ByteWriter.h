#pragma once
// Builds outgoing messages field by field into a growing byte vector.
// Not thread-safe; owned by the code building one message.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

class ByteWriter {
public:
    ByteWriter() = default;
    explicit ByteWriter(std::size_t reserve) { buf_.reserve(reserve); }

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

    std::size_t size() const { return buf_.size(); }
    const std::vector<std::uint8_t>& data() const { return buf_; }
    std::vector<std::uint8_t> take() { return std::move(buf_); }

private:
    std::vector<std::uint8_t> buf_;
};
