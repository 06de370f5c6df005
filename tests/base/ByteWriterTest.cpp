/*
 * Checks that a writer gives the same bytes whether it grows its own buffer or fills a caller's
 * span, and that the span form stays inside its bounds.
 */
#include "base/ByteWriter.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace {

// The same fields through both forms.
void writeFields(ByteWriter& w)
{
    w.u8(0x01).u16le(0x0302).u32be(0x04050607).u64le(0x0f0e0d0c0b0a0908).fixedString("ab", 4).cString("c");
    // Offsets 1 to 4 cover the u16 and the first two bytes of the u32be, so 04 05 vanish while 06
    // 07 stay.
    w.patchU32le(1, 0xddccbbaa);
}

} // namespace

TEST(ByteWriterTest, SpanFormWritesTheBytesOfTheVectorForm)
{
    ByteWriter grown;
    writeFields(grown);
    std::array<std::uint8_t, 24> block{};
    ByteWriter fixed{std::span<std::uint8_t>(block)};
    writeFields(fixed);
    ASSERT_TRUE(fixed.fits());
    ASSERT_EQ(fixed.size(), grown.size());
    EXPECT_EQ(std::vector<std::uint8_t>(block.begin(), block.begin() + fixed.size()), grown.data());
    EXPECT_EQ(grown.data(), (std::vector<std::uint8_t>{0x01, 0xaa, 0xbb, 0xcc, 0xdd, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b,
                                                       0x0c, 0x0d, 0x0e, 0x0f, 'a',  'b',  0,    0,    'c',  0}));
}

TEST(ByteWriterTest, SpanFormNeverWritesPastItsEnd)
{
    std::array<std::uint8_t, 8> block{};
    block.fill(0xee);
    ByteWriter w{std::span<std::uint8_t>(block.data(), 6)};
    // The first field leaves two of six bytes, so the second is dropped; the single byte still
    // fits, the rest does not.
    w.u32le(0x11111111).u32le(0x22222222).u8(0x33).zeros(9).bytes("xyz", 3);
    EXPECT_FALSE(w.fits());
    EXPECT_EQ(w.size(), 5u) << "the field that did not fit was dropped whole";
    // Four bytes from offset 3 would end at 7, beyond the 5 written, so the patch must change
    // nothing.
    w.patchU32le(3, 0);
    EXPECT_EQ(block, (std::array<std::uint8_t, 8>{0x11, 0x11, 0x11, 0x11, 0x33, 0xee, 0xee, 0xee}));
}
