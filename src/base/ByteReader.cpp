/*
 * Reads numbers, strings and raw ranges in sequence from data_, with pos_ marking the next unread
 * byte. Each read checks the room left and moves pos_ only on success. The first failure clears
 * ok_, and from then on the reads here fail too, so a caller can run a chain of reads and test the
 * outcome once at the end.
 */
#include "base/ByteReader.h"

#include <cstring>

bool ByteReader::need(std::size_t n)
{
    // The methods here keep pos_ at or below data_.size(), so the subtraction cannot wrap; testing
    // pos_ + n instead could overflow for a huge n and let it through.
    if (!ok_ || n > data_.size() - pos_) {
        ok_ = false;
        return false;
    }
    return true;
}

bool ByteReader::u8(std::uint8_t& v)
{
    if (!need(1))
        return false;
    v = data_[pos_++];
    return true;
}

// Low byte first: 34 12 gives 0x34 | 0x12 << 8 = 0x1234. The inner cast widens the byte before the
// shift, which 64-bit values need for shifts of 32 and more. v is written only on success.
#define BC_READ_LE(name, type, width)                                                                                  \
    bool ByteReader::name(type& v)                                                                                     \
    {                                                                                                                  \
        if (!need(width))                                                                                              \
            return false;                                                                                              \
        type r = 0;                                                                                                    \
        for (std::size_t i = 0; i < width; ++i)                                                                        \
            r |= static_cast<type>(static_cast<type>(data_[pos_ + i]) << (8 * i));                                     \
        pos_ += width;                                                                                                 \
        v = r;                                                                                                         \
        return true;                                                                                                   \
    }
// High byte first: each step moves the bytes so far up by eight bits, so 12 34 gives 0x12, then
// 0x1200 | 0x34 = 0x1234.
#define BC_READ_BE(name, type, width)                                                                                  \
    bool ByteReader::name(type& v)                                                                                     \
    {                                                                                                                  \
        if (!need(width))                                                                                              \
            return false;                                                                                              \
        type r = 0;                                                                                                    \
        for (std::size_t i = 0; i < width; ++i)                                                                        \
            r = static_cast<type>((r << 8) | data_[pos_ + i]);                                                         \
        pos_ += width;                                                                                                 \
        v = r;                                                                                                         \
        return true;                                                                                                   \
    }

BC_READ_LE(u16le, std::uint16_t, 2)
BC_READ_LE(u32le, std::uint32_t, 4)
BC_READ_LE(u64le, std::uint64_t, 8)
BC_READ_BE(u16be, std::uint16_t, 2)
BC_READ_BE(u32be, std::uint32_t, 4)
BC_READ_BE(u64be, std::uint64_t, 8)

bool ByteReader::i32le(std::int32_t& v)
{
    std::uint32_t u;
    if (!u32le(u))
        return false;
    // Keeps the bit pattern: 0xFFFFFFFF becomes -1.
    v = static_cast<std::int32_t>(u);
    return true;
}

bool ByteReader::i32be(std::int32_t& v)
{
    std::uint32_t u;
    if (!u32be(u))
        return false;
    v = static_cast<std::int32_t>(u);
    return true;
}

bool ByteReader::bytes(void* out, std::size_t n)
{
    if (!need(n))
        return false;
    // An empty read may come with null pointers, which memcpy need not accept even for zero bytes.
    if (n)
        std::memcpy(out, data_.data() + pos_, n);
    pos_ += n;
    return true;
}

bool ByteReader::view(std::size_t n, std::span<const std::uint8_t>& out)
{
    if (!need(n))
        return false;
    // out points into the data without a copy, so it is valid only as long as the underlying
    // bytes.
    out = data_.subspan(pos_, n);
    pos_ += n;
    return true;
}

bool ByteReader::skip(std::size_t n)
{
    if (!need(n))
        return false;
    pos_ += n;
    return true;
}

bool ByteReader::seek(std::size_t offset)
{
    // Seeking to exactly the end is allowed; a later read of one byte or more then fails.
    if (!ok_ || offset > data_.size()) {
        ok_ = false;
        return false;
    }
    pos_ = offset;
    return true;
}

bool ByteReader::fixedString(std::size_t n, std::string& out)
{
    std::span<const std::uint8_t> v;
    if (!view(n, v))
        return false;
    // The field takes n bytes whatever the text length: with n = 4, 'a' 'b' 0 'x' gives "ab" and
    // pos_ moves by 4. Without a zero the text is all n bytes.
    std::size_t len = 0;
    while (len < v.size() && v[len] != 0)
        ++len;
    out.assign(reinterpret_cast<const char*>(v.data()), len);
    return true;
}

bool ByteReader::cString(std::string& out)
{
    if (!ok_)
        return false;
    for (std::size_t i = pos_; i < data_.size(); ++i) {
        if (data_[i] == 0) {
            out.assign(reinterpret_cast<const char*>(data_.data() + pos_), i - pos_);
            // Steps over the zero, which is not part of the text.
            pos_ = i + 1;
            return true;
        }
    }
    // No zero before the end of the data is a failure; pos_ and out stay as they were.
    ok_ = false;
    return false;
}
