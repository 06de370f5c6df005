/*
 * Executes SCSI command blocks against a byte vector that serves as the medium. execute() counts
 * the operation code, checks the block's length and hands the command to a helper, which returns
 * either data or the outcome of fail(). The sense key and code left by fail() are the only state
 * carried from one command to the next: REQUEST SENSE reads and clears them, and any other command
 * of valid length clears them before it runs.
 */
#include "support/SimulatedScsiDisk.h"

#include "base/ByteReader.h"
#include "base/ByteWriter.h"

#include <algorithm>

namespace {

constexpr std::uint8_t kTestUnitReady = 0x00;
constexpr std::uint8_t kRequestSense = 0x03;
constexpr std::uint8_t kInquiry = 0x12;
constexpr std::uint8_t kModeSense6 = 0x1a;
constexpr std::uint8_t kStartStopUnit = 0x1b;
constexpr std::uint8_t kPreventAllowRemoval = 0x1e;
constexpr std::uint8_t kReadCapacity10 = 0x25;
constexpr std::uint8_t kRead10 = 0x28;
constexpr std::uint8_t kWrite10 = 0x2a;
constexpr std::uint8_t kVerify10 = 0x2f;
constexpr std::uint8_t kSynchronizeCache10 = 0x35;
constexpr std::uint8_t kModeSense10 = 0x5a;

constexpr std::uint8_t kPageCaching = 0x08;
constexpr std::uint8_t kPageAll = 0x3f;

// Command block length by operation code group: 6 bytes for group 0, 10 for
// groups 1 and 2; the disk knows no longer commands.
std::size_t cdbLength(std::uint8_t opcode)
{
    // The top three bits are the group: 0x12 gives 0 and 6 bytes, 0x28 gives 1 and 10 bytes. A
    // result of 0 makes execute() refuse the command.
    const std::uint8_t group = opcode >> 5;
    return group == 0 ? 6 : group <= 2 ? 10 : 0;
}

// Identification fields have a fixed width, so longer text is cut and shorter text filled with
// spaces.
std::string padded(const std::string& text, std::size_t n)
{
    std::string s = text.substr(0, n);
    s.resize(n, ' ');
    return s;
}

// A host may ask for less than the full answer; that shortens the data and is not an error.
std::vector<std::uint8_t> cut(std::vector<std::uint8_t> data, std::size_t allocation)
{
    if (data.size() > allocation)
        data.resize(allocation);
    return data;
}

} // namespace

SimulatedScsiDisk::SimulatedScsiDisk(std::vector<std::uint8_t> contents, std::string vendor, std::string product)
    : blocks_(std::move(contents)), vendor_(std::move(vendor)), product_(std::move(product))
{
    // Rounding up turns 513 bytes into 2 blocks. The minimum of one block keeps blockCount() - 1
    // in readCapacity() from wrapping on an empty disk.
    const std::size_t blocks = std::max<std::size_t>(1, (blocks_.size() + kBlockSize - 1) / kBlockSize);
    blocks_.resize(blocks * kBlockSize, 0);
}

SimulatedScsiDisk::Result SimulatedScsiDisk::execute(std::span<const std::uint8_t> cdb,
                                                     std::span<const std::uint8_t> out)
{
    if (cdb.empty())
        return fail(kSenseIllegalRequest, kAscInvalidOpcode);
    const std::uint8_t opcode = cdb[0];
    // Counted before any check, so refused commands show up too; only an empty block is not
    // counted.
    ++seen_[opcode];
    const std::size_t need = cdbLength(opcode);
    // The helpers index into cdb without checks of their own and rely on this length test.
    if (need == 0 || cdb.size() < need)
        return fail(kSenseIllegalRequest, kAscInvalidOpcode);
    // REQUEST SENSE reports the last failure; every other command clears it first.
    if (opcode == kRequestSense)
        return requestSense(cdb);
    senseKey_ = 0;
    asc_ = 0;
    switch (opcode) {
    case kTestUnitReady:
    case kStartStopUnit:
    case kPreventAllowRemoval:
    case kSynchronizeCache10:
    case kVerify10:
        return {};
    case kInquiry:
        return inquiry(cdb);
    case kModeSense6:
        return modeSense(cdb, false);
    case kModeSense10:
        return modeSense(cdb, true);
    case kReadCapacity10:
        return readCapacity();
    case kRead10:
        return transfer(cdb, out, false);
    case kWrite10:
        return transfer(cdb, out, true);
    default:
        return fail(kSenseIllegalRequest, kAscInvalidOpcode);
    }
}

SimulatedScsiDisk::Result SimulatedScsiDisk::fail(std::uint8_t key, std::uint8_t asc)
{
    // Kept until a REQUEST SENSE fetches it or another command clears it.
    senseKey_ = key;
    asc_ = asc;
    Result r;
    r.good = false;
    return r;
}

SimulatedScsiDisk::Result SimulatedScsiDisk::inquiry(std::span<const std::uint8_t> cdb)
{
    // No vital product data pages.
    if ((cdb[1] & 0x01) != 0 || cdb[2] != 0)
        return fail(kSenseIllegalRequest, kAscInvalidFieldInCdb);
    // Big-endian, high byte first: 0x00 and 0x24 allow 36 bytes.
    const std::size_t allocation = static_cast<std::size_t>(cdb[3] << 8 | cdb[4]);
    ByteWriter w(36);
    // Direct-access block device, removable, SCSI-2, response format 2.
    w.u8(0x00).u8(0x80).u8(0x02).u8(0x02).u8(31).u8(0).u8(0).u8(0);
    const std::string ids = padded(vendor_, 8) + padded(product_, 16) + "1.00";
    w.bytes(ids.data(), ids.size());
    return {true, cut(w.take(), allocation)};
}

SimulatedScsiDisk::Result SimulatedScsiDisk::requestSense(std::span<const std::uint8_t> cdb)
{
    // Fixed-format sense data; reading it clears the condition.
    ByteWriter w(18);
    // The 10 counts the bytes that follow it, 18 - 8. With no failure pending, key and code are
    // both 0.
    w.u8(0x70).u8(0).u8(senseKey_).u32be(0).u8(10).u32be(0).u8(asc_).u8(0).u8(0).u8(0).u16be(0);
    senseKey_ = 0;
    asc_ = 0;
    return {true, cut(w.take(), cdb[4])};
}

SimulatedScsiDisk::Result SimulatedScsiDisk::modeSense(std::span<const std::uint8_t> cdb, bool ten)
{
    // The mask drops the two page control bits, so current, default and changeable values are
    // answered alike.
    const std::uint8_t page = cdb[2] & 0x3f;
    if (page != kPageCaching && page != kPageAll)
        return fail(kSenseIllegalRequest, kAscInvalidFieldInCdb);
    const std::size_t allocation = ten ? static_cast<std::size_t>(cdb[7] << 8 | cdb[8]) : cdb[4];
    // The caching page: no write cache, read cache on. No block descriptors,
    // and the device-specific byte says the medium is not write-protected.
    const std::vector<std::uint8_t> caching{kPageCaching, 18, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    ByteWriter w;
    // The length field does not count itself: 6 + 20 = 26 after the two-byte field, 3 + 20 = 23
    // after the one-byte field.
    if (ten)
        w.u16be(static_cast<std::uint16_t>(6 + caching.size())).u8(0).u8(0).u16be(0).u16be(0);
    else
        w.u8(static_cast<std::uint8_t>(3 + caching.size())).u8(0).u8(0).u8(0);
    w.bytes(caching.data(), caching.size());
    return {true, cut(w.take(), allocation)};
}

SimulatedScsiDisk::Result SimulatedScsiDisk::readCapacity()
{
    ByteWriter w(8);
    // The first number is the last block's address, not the count: a disk of 2048 blocks reports
    // 2047.
    w.u32be(blockCount() - 1).u32be(kBlockSize);
    return {true, w.take()};
}

SimulatedScsiDisk::Result SimulatedScsiDisk::transfer(std::span<const std::uint8_t> cdb,
                                                      std::span<const std::uint8_t> out, bool write)
{
    // Skips the operation code and the flags byte. execute() has checked for 10 bytes, so the
    // reads below find their fields.
    ByteReader in(cdb.subspan(2));
    std::uint32_t lba = 0;
    std::uint8_t group = 0;
    std::uint16_t count = 0;
    in.u32be(lba);
    in.u8(group);
    in.u16be(count);
    // The sum is taken in 64 bits because address 0xffffffff plus 1 would wrap to 0 in 32 bits and
    // pass. A count of 0 is valid and moves nothing.
    if (static_cast<std::uint64_t>(lba) + count > blockCount())
        return fail(kSenseIllegalRequest, kAscLbaOutOfRange);
    const std::size_t offset = static_cast<std::size_t>(lba) * kBlockSize;
    const std::size_t bytes = static_cast<std::size_t>(count) * kBlockSize;
    const auto from = blocks_.begin() + static_cast<std::ptrdiff_t>(offset);
    if (!write)
        return {true, std::vector<std::uint8_t>(from, from + static_cast<std::ptrdiff_t>(bytes))};
    // Checked before the copy, so a write with the wrong amount of data leaves the disk unchanged.
    if (out.size() != bytes)
        return fail(kSenseIllegalRequest, kAscParameterListLength);
    std::copy(out.begin(), out.end(), from);
    return {};
}
