/*
 * Serialises fields into either a growing vector or a fixed span. Integers and zero fill get their
 * room from append() and write through its pointer, while bytes() inserts straight into the vector
 * in the growing form. A refused field leaves used_ as it was and sets overflow_ for good, so a
 * chain of writes can run to its end and be judged once with fits().
 */
#include "base/ByteWriter.h"

#include <algorithm>
#include <cstring>

// The pointer holds only until the next write, since growing the vector may move its storage.
std::uint8_t* ByteWriter::append(std::size_t n)
{
    if (!fixed_) {
        buf_.resize(buf_.size() + n);
        return buf_.data() + buf_.size() - n;
    }
    // used_ never exceeds the span's size, so this subtraction cannot wrap, whereas used_ + n
    // could.
    if (n > into_.size() - used_) {
        overflow_ = true;
        return nullptr;
    }
    used_ += n;
    return into_.data() + used_ - n;
}

template <class T> ByteWriter& ByteWriter::number(T v, bool bigEndian)
{
    if (std::uint8_t* p = append(sizeof(T))) {
        // The value's low byte comes first: for u16be(0x1234), i = 0 puts 0x34 in p[1] and i = 1
        // puts 0x12 in p[0].
        for (std::size_t i = 0; i < sizeof(T); ++i)
            p[bigEndian ? sizeof(T) - 1 - i : i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
    return *this;
}

ByteWriter& ByteWriter::u8(std::uint8_t v)
{
    return number(v, false);
}

ByteWriter& ByteWriter::u16le(std::uint16_t v)
{
    return number(v, false);
}

ByteWriter& ByteWriter::u32le(std::uint32_t v)
{
    return number(v, false);
}

ByteWriter& ByteWriter::u64le(std::uint64_t v)
{
    return number(v, false);
}

ByteWriter& ByteWriter::u16be(std::uint16_t v)
{
    return number(v, true);
}

ByteWriter& ByteWriter::u32be(std::uint32_t v)
{
    return number(v, true);
}

ByteWriter& ByteWriter::u64be(std::uint64_t v)
{
    return number(v, true);
}

ByteWriter& ByteWriter::bytes(const void* data, std::size_t n)
{
    // An empty field may come with a null pointer, which memcpy must not be given.
    if (n == 0)
        return *this;
    if (!fixed_) {
        const auto* from = static_cast<const std::uint8_t*>(data);
        buf_.insert(buf_.end(), from, from + n); // no zero fill first
    } else if (std::uint8_t* p = append(n)) {
        std::memcpy(p, data, n);
    }
    return *this;
}

ByteWriter& ByteWriter::zeros(std::size_t n)
{
    if (n == 0)
        return *this;
    if (std::uint8_t* p = append(n))
        std::memset(p, 0, n);
    return *this;
}

ByteWriter& ByteWriter::fixedString(std::string_view s, std::size_t n)
{
    if (n == 0)
        return *this;
    // With n = 8, a ten-character text keeps 7 characters and gets one zero; "abc" gets five.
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
    // Only bytes already written can be patched: at size 10 the last usable offset is 6.
    if (offset + 4 > size())
        return;
    std::uint8_t* p = (fixed_ ? into_.data() : buf_.data()) + offset;
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
