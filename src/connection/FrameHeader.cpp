/*
 * Converts the size header to and from its eight bytes, compressedSize first in both directions.
 */
#include "connection/FrameHeader.h"

#include "base/ByteReader.h"
#include "base/ByteWriter.h"

bool FrameHeader::read(ByteReader& reader, FrameHeader& out)
{
    FrameHeader h;
    reader.u32le(h.compressedSize);
    reader.u32le(h.uncompressedSize);
    // One check covers both reads; on failure out keeps its old value.
    if (!reader.ok())
        return false;
    out = h;
    return true;
}

void FrameHeader::write(ByteWriter& writer) const
{
    writer.u32le(compressedSize).u32le(uncompressedSize);
}

std::array<std::uint8_t, FrameHeader::kSize> FrameHeader::encode() const
{
    std::array<std::uint8_t, kSize> out{};
    ByteWriter writer{std::span<std::uint8_t>(out)};
    write(writer);
    return out;
}
