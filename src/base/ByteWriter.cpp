#include "base/ByteWriter.h"

#include <algorithm>

ByteWriter& ByteWriter::u8(std::uint8_t v)
{
    buf_.push_back(v);
    return *this;
}

ByteWriter& ByteWriter::u16le(std::uint16_t v)
{
    for (int i = 0; i < 2; ++i)
        buf_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
}

ByteWriter& ByteWriter::u32le(std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        buf_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
}

ByteWriter& ByteWriter::u64le(std::uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        buf_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
}

ByteWriter& ByteWriter::u16be(std::uint16_t v)
{
    for (int i = 1; i >= 0; --i)
        buf_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
}

ByteWriter& ByteWriter::u32be(std::uint32_t v)
{
    for (int i = 3; i >= 0; --i)
        buf_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
}

ByteWriter& ByteWriter::u64be(std::uint64_t v)
{
    for (int i = 7; i >= 0; --i)
        buf_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
}

ByteWriter& ByteWriter::bytes(const void* data, std::size_t n)
{
    const auto* p = static_cast<const std::uint8_t*>(data);
    buf_.insert(buf_.end(), p, p + n);
    return *this;
}

ByteWriter& ByteWriter::zeros(std::size_t n)
{
    buf_.insert(buf_.end(), n, 0);
    return *this;
}

ByteWriter& ByteWriter::fixedString(std::string_view s, std::size_t n)
{
    if (n == 0)
        return *this;
    std::size_t len = std::min(s.size(), n - 1);
    bytes(s.data(), len);
    zeros(n - len);
    return *this;
}

ByteWriter& ByteWriter::cString(std::string_view s)
{
    bytes(s.data(), s.size());
    return u8(0);
}

void ByteWriter::patchU32le(std::size_t offset, std::uint32_t v)
{
    if (offset + 4 > buf_.size())
        return;
    for (int i = 0; i < 4; ++i)
        buf_[offset + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
