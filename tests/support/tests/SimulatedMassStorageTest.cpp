// The simulated device as a USB stick: the mass-storage interface, its class
// requests, the bulk-only transport's wrappers and the SCSI disk behind it,
// driven through the bulk pair as a kernel's usb-storage driver does.
#include "support/SimulatedUsbDevice.h"

#include "base/ByteReader.h"
#include "base/ByteWriter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using Transport = SimulatedBulkOnlyTransport;

constexpr std::uint32_t kBlocks = 64;

// Builds a disk image whose blocks differ from one another. i * 13 alone repeats every 256 bytes,
// which would make all 512-byte blocks equal; adding i / 512 shifts each block by its number. Byte
// 0 is 0, while byte 512 is 6656 + 1, which is 1 in its low eight bits. A read from the wrong
// block therefore shows up as wrong data.
Bytes initialDisk()
{
    Bytes d(kBlocks * SimulatedScsiDisk::kBlockSize);
    for (std::size_t i = 0; i < d.size(); ++i)
        d[i] = static_cast<std::uint8_t>(i * 13 + i / 512);
    return d;
}

SimulatedUsbDevice::Options stickOptions()
{
    SimulatedUsbDevice::Options o;
    o.function = SimulatedUsbDevice::Function::MassStorage;
    o.product = "RAM Stick";
    o.disk = initialDisk();
    return o;
}

// Packs a SCSI command into the wrapper that opens a bulk-only exchange: signature, tag and data
// length in four little-endian bytes each, then direction, LUN 0, command length and a 16-byte
// command field, 31 bytes together. The length is what the host expects to move, and it may differ
// from what the command itself asks for; several tests rely on that.
Bytes commandWrapper(std::uint32_t tag, std::uint32_t length, bool in, const Bytes& cdb)
{
    ByteWriter w(Transport::kCommandBytes);
    w.u32le(Transport::kCommandSignature).u32le(tag).u32le(length).u8(in ? 0x80 : 0).u8(0);
    // The real command length goes in before the copy is padded with zeros to 16, so a 6-byte
    // command still says 6.
    w.u8(static_cast<std::uint8_t>(cdb.size()));
    Bytes block = cdb;
    block.resize(16, 0);
    w.bytes(block.data(), block.size());
    return w.take();
}

// Lays out a 10-byte block command with big-endian fields, unlike the wrapper around it. read10(3,
// 2) gives 28 00 00 00 00 03 00 00 02 00. Passing 0x2a as the opcode turns the same layout into a
// write.
Bytes read10(std::uint32_t lba, std::uint16_t blocks, std::uint8_t opcode = 0x28)
{
    ByteWriter w(10);
    w.u8(opcode).u8(0).u32be(lba).u8(0).u16be(blocks).u8(0);
    return w.take();
}

struct Status {
    std::uint32_t tag = 0;
    std::uint32_t residue = 0;
    // Starts at a value that no status wrapper uses, so a reply too short to parse cannot pass for
    // a successful command.
    std::uint8_t status = 0xff;
};

// Plays the host's part against a configured stick. A command takes a wrapper on bulk OUT, an
// optional data phase, then a status read on bulk IN, in that order. Replies that are ready come
// back from submit itself; done_ collects the ones that were held first.
class Stick : public ::testing::Test {
protected:
    void SetUp() override
    {
        device_.setCompletionHandler(
            [this](std::uint64_t tag, const UsbTransferResult& r) { done_.emplace_back(tag, r); });
        // SET_CONFIGURATION 1 has to succeed first, since bulk transfers stall on a device that is
        // not configured.
        ASSERT_EQ(device_.handleControl({0x00, 9, 1, 0, 0}, {}).status, usbstatus::kOk);
    }

    // One bulk IN transfer that the device answers at once.
    UsbTransferResult in(std::uint32_t length)
    {
        // A fresh tag is used for each transfer. If the device holds the transfer, the test
        // records a failure and the caller gets an empty result instead of reading an absent one.
        std::optional<UsbTransferResult> r = device_.submit(++tag_, SimulatedUsbDevice::kBulkIn, {}, length);
        EXPECT_TRUE(r.has_value()) << "no reply waiting";
        return r ? *r : UsbTransferResult{};
    }

    // Reads the wrapper that ends a command: signature, tag, residue and one status byte, 4 + 4 +
    // 4 + 1 = 13 bytes. atEnd makes a longer reply fail, and the signature tells a status from
    // leftover data. Call it after the data phase, or it would take data bytes for the status.
    Status status()
    {
        const UsbTransferResult r = in(Transport::kStatusBytes);
        Status s;
        ByteReader reader(r.data);
        std::uint32_t signature = 0;
        EXPECT_TRUE(reader.u32le(signature) && reader.u32le(s.tag) && reader.u32le(s.residue) && reader.u8(s.status) &&
                    reader.atEnd());
        EXPECT_EQ(signature, Transport::kStatusSignature);
        return s;
    }

    // A command that reads: its data (one IN transfer of the host's length) and its status.
    std::pair<Bytes, Status> readCommand(const Bytes& cdb, std::uint32_t length)
    {
        // The wrapper's tag is separate from the transfer's tag. The device must copy it into the
        // status, which ties that status to this command.
        const std::uint32_t tag = ++wrapperTag_;
        EXPECT_EQ(
            device_.submit(++tag_, SimulatedUsbDevice::kBulkOut, commandWrapper(tag, length, true, cdb), 0)->status,
            usbstatus::kOk);
        Bytes data;
        // Without a data phase no read may be sent here, because it would take the status wrapper
        // instead. With one, the read is needed even when the command fails: it then returns empty
        // and the status follows.
        if (length > 0)
            data = in(length).data;
        Status s = status();
        EXPECT_EQ(s.tag, tag);
        return {data, s};
    }

    // Sends REQUEST SENSE for 18 bytes. This is a command of its own, so it must come directly
    // after the command whose error is wanted, and it uses up what it reports.
    Bytes sense()
    {
        auto [data, s] = readCommand({0x03, 0, 0, 0, 18, 0}, 18);
        EXPECT_EQ(s.status, Transport::kPassed);
        return data;
    }

    SimulatedUsbDevice device_{stickOptions()};
    std::vector<std::pair<std::uint64_t, UsbTransferResult>> done_;
    std::uint64_t tag_ = 0;
    // Starts away from tag_, so that a device answering with the transfer's tag would not match
    // the wrapper's by chance.
    std::uint32_t wrapperTag_ = 100;
};

TEST(SimulatedMassStorageDescriptors, OneBulkOnlyScsiInterface)
{
    SimulatedUsbDevice::Options o = stickOptions();
    o.secondConfiguration = true; // does not apply to the stick
    SimulatedUsbDevice dev(o);
    EXPECT_EQ(dev.deviceDescriptor()[4], 0) << "class given by the interface";
    EXPECT_EQ(dev.configurationCount(), 1u);
    const Bytes config = dev.configurationDescriptor(0);
    // A configuration, one interface and two endpoints make 32 bytes, with no class descriptor
    // between them.
    ASSERT_EQ(config.size(), 9u + 9u + 7u + 7u);
    EXPECT_EQ(config[2] | (config[3] << 8), static_cast<int>(config.size()));
    EXPECT_EQ(config[4], 1) << "one interface";
    // Interface 0 has two endpoints, class 0x08 (mass storage), subclass 0x06 (SCSI) and protocol
    // 0x50 (bulk-only). A kernel driver binds by these three codes.
    EXPECT_EQ(Bytes(config.begin() + 9, config.begin() + 18), (Bytes{9, 4, 0, 0, 2, 0x08, 0x06, 0x50, 0}));
    // Both endpoints are bulk (2), with a packet size of 0x0200, stored low byte first, which is
    // 512.
    EXPECT_EQ(Bytes(config.begin() + 18, config.end()), (Bytes{7, 5, SimulatedUsbDevice::kBulkIn, 2, 0x00, 0x02, 0, 7,
                                                               5, SimulatedUsbDevice::kBulkOut, 2, 0x00, 0x02, 0}));
}

TEST_F(Stick, ClassRequestsAndEndpointsOfTheStick)
{
    // The answer is the highest unit number, not a count, so 0 means a single disk.
    EXPECT_EQ(device_.handleControl({0xa1, SimulatedUsbDevice::kGetMaxLun, 0, 0, 1}, {}).data, (Bytes{0}));
    EXPECT_EQ(device_.handleControl({0x21, SimulatedUsbDevice::kBulkOnlyReset, 0, 0, 0}, {}).status, usbstatus::kOk);
    EXPECT_EQ(device_.handleControl({0xa1, 0x01, 0, 0, 1}, {}).status, usbstatus::kStall) << "unknown class request";
    EXPECT_EQ(device_.handleControl({0xa1, SimulatedUsbDevice::kGetMaxLun, 0, 1, 1}, {}).status, usbstatus::kStall)
        << "no interface 1";
    EXPECT_EQ(device_.handleControl({0x01, 11, 1, 1, 0}, {}).status, usbstatus::kStall) << "no isochronous setting";
    // The stick has no interrupt endpoint, so the read must stall at once; being held would leave
    // the host waiting for good.
    EXPECT_EQ(device_.submit(1, SimulatedUsbDevice::kInterruptIn, {}, 16)->status, usbstatus::kStall);
}

// Commands that read, each with the host's length and what comes back.
TEST_F(Stick, CommandsThatReadAnswerWithDataAndStatus)
{
    // length is what the host announces and reads, dataBytes what the device really sends.
    // senseKey and asc are what the following REQUEST SENSE must report, both 0 after success.
    struct Case {
        const char* name;
        Bytes cdb;
        std::uint32_t length;
        std::size_t dataBytes;
        std::uint8_t status;
        std::uint8_t senseKey;
        std::uint8_t asc;
    };
    // A passing command may send less than the host allows: the 255-byte inquiry returns 36. A
    // failing one sends nothing at all, even when part of it could be served: reading two blocks
    // from block 63 touches the missing block 64, so block 63 is not sent either. Sense key 5 is
    // an illegal request, with 0x20 for an unknown command, 0x21 for an address out of range and
    // 0x24 for a bad field.
    const Case cases[] = {
        {"test unit ready", {0x00, 0, 0, 0, 0, 0}, 0, 0, Transport::kPassed, 0, 0},
        {"inquiry", {0x12, 0, 0, 0, 36, 0}, 36, 36, Transport::kPassed, 0, 0},
        {"inquiry, longer allocation", {0x12, 0, 0, 0, 255, 0}, 255, 36, Transport::kPassed, 0, 0},
        {"inquiry, vital product data", {0x12, 1, 0x80, 0, 255, 0}, 255, 0, Transport::kFailed, 5, 0x24},
        {"read capacity", {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, 8, Transport::kPassed, 0, 0},
        {"mode sense(6), all pages", {0x1a, 0, 0x3f, 0, 192, 0}, 192, 24, Transport::kPassed, 0, 0},
        {"mode sense(6), header only", {0x1a, 0, 0x3f, 0, 4, 0}, 4, 4, Transport::kPassed, 0, 0},
        {"mode sense(10), caching", {0x5a, 0, 0x08, 0, 0, 0, 0, 0, 255, 0}, 255, 28, Transport::kPassed, 0, 0},
        {"mode sense, unknown page", {0x1a, 0, 0x1c, 0, 192, 0}, 192, 0, Transport::kFailed, 5, 0x24},
        {"read(10)", read10(kBlocks - 2, 2), 1024, 1024, Transport::kPassed, 0, 0},
        {"read(10) past the end", read10(kBlocks - 1, 2), 1024, 0, Transport::kFailed, 5, 0x21},
        {"report luns", {0xa0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0}, 16, 0, Transport::kFailed, 5, 0x20},
        {"read capacity(16)",
         {0x9e, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0},
         32,
         0,
         Transport::kFailed,
         5,
         0x20},
        {"prevent medium removal", {0x1e, 0, 0, 0, 1, 0}, 0, 0, Transport::kPassed, 0, 0},
        {"synchronize cache", {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, Transport::kPassed, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [data, s] = readCommand(c.cdb, c.length);
        EXPECT_EQ(data.size(), c.dataBytes);
        EXPECT_EQ(s.status, c.status);
        // The residue is the announced length minus what was sent: 255 - 36 = 219 for the long
        // inquiry, and the full 255 for the refused one.
        EXPECT_EQ(s.residue, c.length - c.dataBytes);
        // Asked after passing commands too, which shows that an error from an earlier case does
        // not linger into a later one.
        const Bytes sensed = sense();
        // This stops the test on a short reply, since bytes 2 and 12 are read below.
        ASSERT_EQ(sensed.size(), 18u);
        EXPECT_EQ(sensed[0], 0x70);
        EXPECT_EQ(sensed[2], c.senseKey);
        EXPECT_EQ(sensed[12], c.asc);
    }
    EXPECT_EQ(sense()[2], 0) << "reading the sense cleared it";
}

TEST_F(Stick, InquiryAndCapacityDescribeTheDisk)
{
    const Bytes inquiry = readCommand({0x12, 0, 0, 0, 36, 0}, 36).first;
    ASSERT_EQ(inquiry.size(), 36u);
    EXPECT_EQ(inquiry[0], 0x00) << "direct-access device";
    EXPECT_EQ(inquiry[1], 0x80) << "removable";
    // The text fields have fixed widths and no terminators: 8 bytes of vendor, 16 of product and 4
    // of revision. "RAM Stick" is 9 characters, so 7 spaces pad it, while the vendor fills its
    // field and runs straight into the product.
    EXPECT_EQ(std::string(inquiry.begin() + 8, inquiry.end()), "BrindlecRAM Stick       1.00");
    // READ CAPACITY gives the address of the last block, 63 for 64 blocks, and then the block
    // size, 0x0200 = 512. Both are big-endian.
    EXPECT_EQ(readCommand({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8).first, (Bytes{0, 0, 0, kBlocks - 1, 0, 0, 0x02, 0x00}));
    const Bytes mode = readCommand({0x1a, 0, 0x3f, 0, 192, 0}, 192).first;
    ASSERT_EQ(mode.size(), 24u);
    // The length byte does not count itself, so 24 bytes report 23. The page code stands at index
    // 4 because the page follows the 4-byte header directly.
    EXPECT_EQ(mode[0], 23) << "mode data length";
    EXPECT_EQ(mode[2] & 0x80, 0) << "not write-protected";
    EXPECT_EQ(mode[4], 0x08) << "the caching page";
}

TEST_F(Stick, WrittenBlocksReadBackAndLandOnTheDisk)
{
    Bytes written(2 * SimulatedScsiDisk::kBlockSize);
    // Counts down from 0xff and wraps every 256 bytes, unlike the upward steps of initialDisk, so
    // the written blocks can be told from the old ones.
    for (std::size_t i = 0; i < written.size(); ++i)
        written[i] = static_cast<std::uint8_t>(0xff - i);
    // The data phase may come in several transfers.
    ASSERT_EQ(
        device_.submit(1, SimulatedUsbDevice::kBulkOut, commandWrapper(7, 1024, false, read10(3, 2, 0x2a)), 0)->status,
        usbstatus::kOk);
    // The split at 700 falls inside the second block, so the device has to join transfers by byte
    // count and not by block. The remaining 324 bytes complete the 1024 that the wrapper
    // announced.
    EXPECT_EQ(
        device_.submit(2, SimulatedUsbDevice::kBulkOut, Bytes(written.begin(), written.begin() + 700), 0)->actualLength,
        700u);
    device_.submit(3, SimulatedUsbDevice::kBulkOut, Bytes(written.begin() + 700, written.end()), 0);
    Status s = status();
    EXPECT_EQ(s.tag, 7u);
    EXPECT_EQ(s.status, Transport::kPassed);
    EXPECT_EQ(s.residue, 0u);

    // The whole disk is compared, which also shows that the blocks around 3 and 4 were left alone.
    // The write covers bytes 1536 to 2559.
    Bytes expected = initialDisk();
    std::copy(written.begin(), written.end(), expected.begin() + 3 * SimulatedScsiDisk::kBlockSize);
    EXPECT_EQ(device_.diskContents(), expected);
    // The data-in phase may be read in several transfers too.
    ASSERT_EQ(device_.submit(4, SimulatedUsbDevice::kBulkOut, commandWrapper(8, 1024, true, read10(3, 2)), 0)->status,
              usbstatus::kOk);
    // The first read takes 600 of the 1024 bytes. The second asks for more than is left and gets
    // the other 424, without any of the status wrapper mixed in.
    Bytes read = in(600).data;
    const Bytes rest = in(1024).data;
    read.insert(read.end(), rest.begin(), rest.end());
    EXPECT_EQ(read, written);
    EXPECT_EQ(status().status, Transport::kPassed);
    // Commands are counted by opcode, once per wrapper, however many transfers carried their data.
    EXPECT_EQ(device_.scsiCommandsSeen(), (std::map<std::uint8_t, std::size_t>{{0x28, 1}, {0x2a, 1}}));
}

TEST_F(Stick, WriteWithTooLittleDataFails)
{
    // The wrapper announces 512 bytes while the command writes two blocks, 1024 bytes. The device
    // must refuse the command as a whole: the residue is the full 512 although those bytes were
    // sent, and the first block is not written.
    device_.submit(1, SimulatedUsbDevice::kBulkOut, commandWrapper(9, 512, false, read10(0, 2, 0x2a)), 0);
    device_.submit(2, SimulatedUsbDevice::kBulkOut, Bytes(512, 0xaa), 0);
    Status s = status();
    EXPECT_EQ(s.status, Transport::kFailed);
    EXPECT_EQ(s.residue, 512u);
    EXPECT_EQ(device_.diskContents(), initialDisk());
    EXPECT_EQ(sense()[12], SimulatedScsiDisk::kAscParameterListLength);
}

TEST_F(Stick, DataTheHostDidNotAskForIsAPhaseError)
{
    // The inquiry has 36 bytes to give, but the wrapper announces none. There is no data phase, so
    // the next read must be the status.
    device_.submit(1, SimulatedUsbDevice::kBulkOut, commandWrapper(5, 0, true, {0x12, 0, 0, 0, 36, 0}), 0);
    EXPECT_EQ(status().status, Transport::kPhaseError);
}

TEST_F(Stick, HeldInTransferCompletesWhenTheCommandArrives)
{
    // A host may queue its read before it sends the command. Transfer 50 waits, then completes
    // through the handler while 51 is being submitted, and the status stays for a later read.
    EXPECT_FALSE(device_.submit(50, SimulatedUsbDevice::kBulkIn, {}, 36).has_value());
    device_.submit(51, SimulatedUsbDevice::kBulkOut, commandWrapper(6, 36, true, {0x12, 0, 0, 0, 36, 0}), 0);
    ASSERT_EQ(done_.size(), 1u);
    EXPECT_EQ(done_[0].first, 50u);
    EXPECT_EQ(done_[0].second.actualLength, 36u);
    EXPECT_EQ(status().status, Transport::kPassed);
}

// A wrapper that is not valid halts both bulk endpoints until the host
// resets the device and clears the halts; then commands work again.
TEST_F(Stick, InvalidWrapperWantsAReset)
{
    // A 13-byte read waits as if for a status, to show that the halt also ends transfers that are
    // already held.
    EXPECT_FALSE(device_.submit(60, SimulatedUsbDevice::kBulkIn, {}, 13).has_value());
    Bytes bad = commandWrapper(1, 0, true, {0x00, 0, 0, 0, 0, 0});
    // Only the signature is spoiled; length and command stay valid, so the stall comes from the
    // signature check.
    bad[0] ^= 0xff;
    EXPECT_EQ(device_.submit(61, SimulatedUsbDevice::kBulkOut, bad, 0)->status, usbstatus::kStall);
    ASSERT_EQ(done_.size(), 1u);
    EXPECT_EQ(done_[0].second.status, usbstatus::kStall) << "the waiting status read";
    EXPECT_TRUE(device_.halted(SimulatedUsbDevice::kBulkIn));
    EXPECT_TRUE(device_.halted(SimulatedUsbDevice::kBulkOut));
    const Bytes shortWrapper(Transport::kCommandBytes - 1, 0);
    EXPECT_EQ(device_.submit(62, SimulatedUsbDevice::kBulkOut, shortWrapper, 0)->status, usbstatus::kStall);

    // Recovery takes three steps: the class reset, then CLEAR_FEATURE for the halt of each bulk
    // endpoint, whose address goes in the index field. The command afterwards shows that both
    // directions work again.
    ASSERT_EQ(device_.handleControl({0x21, SimulatedUsbDevice::kBulkOnlyReset, 0, 0, 0}, {}).status, usbstatus::kOk);
    for (const std::uint8_t ep : {SimulatedUsbDevice::kBulkIn, SimulatedUsbDevice::kBulkOut})
        ASSERT_EQ(device_.handleControl({0x02, 1, 0, ep, 0}, {}).status, usbstatus::kOk);
    auto [data, s] = readCommand({0x00, 0, 0, 0, 0, 0}, 0);
    EXPECT_EQ(s.status, Transport::kPassed);
}

TEST(SimulatedScsiDisk, ContentsAreWholeBlocks)
{
    // An empty image still gives a disk of one block.
    EXPECT_EQ(SimulatedScsiDisk({}, "v", "p").contents().size(), SimulatedScsiDisk::kBlockSize);
    // 513 bytes round up to two blocks. Index 512 is the last byte given, and from 513 on the
    // block is filled with zeros.
    const SimulatedScsiDisk disk(Bytes(513, 1), "v", "p");
    EXPECT_EQ(disk.blockCount(), 2u);
    EXPECT_EQ(disk.contents()[512], 1);
    EXPECT_EQ(disk.contents()[513], 0);
}

} // namespace
