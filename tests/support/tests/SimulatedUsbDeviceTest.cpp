// The simulated USB device by itself: descriptors, control requests, the
// loopback pair, the interrupt endpoint, isochronous endpoints, halts.
#include "support/SimulatedUsbDevice.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using Bytes = std::vector<std::uint8_t>;
using SetupBytes = usbip::SetupPacket;

constexpr std::uint8_t kEndpointDescriptor = 5;

// Builds a GET_DESCRIPTOR request. The type goes in the high byte of the value and the index in
// the low byte, so string 2 is 0x0302. lang matters for strings; the other callers leave it at 0.
SetupBytes getDescriptor(std::uint8_t type, std::uint8_t index, std::uint16_t length, std::uint16_t lang = 0)
{
    return {0x80, 6, static_cast<std::uint16_t>((type << 8) | index), lang, length};
}

// Endpoint address -> bmAttributes & 3 of every endpoint in a configuration.
std::map<std::uint8_t, int> endpointTypes(const Bytes& config)
{
    std::map<std::uint8_t, int> out;
    // Steps from one descriptor to the next by its length byte. The test for 0 keeps a broken
    // descriptor from looping forever. Results are keyed by address, so the comparisons do not
    // depend on the order of the endpoints.
    for (std::size_t i = 0; i + 1 < config.size() && config[i] != 0; i += config[i])
        if (config[i + 1] == kEndpointDescriptor)
            out[config[i + 2]] = config[i + 3] & 3;
    return out;
}

// Collects completions of held transfers.
struct Completions {
    std::vector<std::pair<std::uint64_t, UsbTransferResult>> done;
    // The handler keeps a pointer to this object, so the object must stay in place for as long as
    // the device may complete transfers. Attaching replaces any handler set before.
    void attach(SimulatedUsbDevice& d)
    {
        d.setCompletionHandler([this](std::uint64_t tag, const UsbTransferResult& r) { done.emplace_back(tag, r); });
    }
};

// A device with default options, already in configuration 1. Loopback, interrupt and halt tests
// can start directly; isochronous tests still have to select alternate setting 1 themselves.
class ConfiguredDevice : public ::testing::Test {
protected:
    void SetUp() override
    {
        completions_.attach(device_);
        ASSERT_EQ(device_.handleControl({0x00, 9, 1, 0, 0}, {}).status, usbstatus::kOk);
    }
    SimulatedUsbDevice device_;
    Completions completions_;
};

TEST(SimulatedUsbDeviceDescriptors, DeviceDescriptorFollowsTheOptions)
{
    SimulatedUsbDevice::Options o;
    o.vendorId = 0x1234;
    o.productId = 0x5678;
    o.secondConfiguration = true;
    Bytes d = SimulatedUsbDevice(o).deviceDescriptor();
    ASSERT_EQ(d.size(), 18u);
    EXPECT_EQ(d[0], 18);
    EXPECT_EQ(d[1], 1);
    EXPECT_EQ(d[2] | (d[3] << 8), 0x0200);
    EXPECT_EQ(d[7], 64);
    EXPECT_EQ(d[8] | (d[9] << 8), 0x1234);
    EXPECT_EQ(d[10] | (d[11] << 8), 0x5678);
    // The last byte counts the configurations, which the option raised from one to two.
    EXPECT_EQ(d[17], 2);

    o.speed = SimulatedUsbDevice::Super;
    d = SimulatedUsbDevice(o).deviceDescriptor();
    EXPECT_EQ(d[2] | (d[3] << 8), 0x0300);
    // 2 to the power of 9 is 512, where the slower speeds give the size itself, 64 above.
    EXPECT_EQ(d[7], 9); // SuperSpeed gives the exponent
}

TEST(SimulatedUsbDeviceDescriptors, ConfigurationsListTheirEndpointsAndLengths)
{
    SimulatedUsbDevice::Options o;
    o.secondConfiguration = true;
    SimulatedUsbDevice dev(o);
    Bytes first = dev.configurationDescriptor(0);
    EXPECT_EQ(first[0], 9);
    EXPECT_EQ(first[1], 2);
    EXPECT_EQ(first[2] | (first[3] << 8), static_cast<int>(first.size()));
    // Byte 5 is the value that SET_CONFIGURATION takes. It is one more than the index: index 0 has
    // value 1, index 1 has value 2.
    EXPECT_EQ(first[5], 1);
    // Types are 1 for isochronous, 2 for bulk and 3 for interrupt; bit 7 of the address marks an
    // IN endpoint. The second configuration reuses 0x81 and 0x02 as interrupt endpoints, so the
    // type of an address depends on the configuration in force.
    EXPECT_EQ(endpointTypes(first),
              (std::map<std::uint8_t, int>{{0x81, 2}, {0x02, 2}, {0x83, 3}, {0x84, 1}, {0x05, 1}}));
    Bytes second = dev.configurationDescriptor(1);
    EXPECT_EQ(second[5], 2);
    EXPECT_EQ(endpointTypes(second), (std::map<std::uint8_t, int>{{0x81, 3}, {0x02, 3}, {0x83, 3}}));
    EXPECT_TRUE(dev.configurationDescriptor(2).empty());

    // The block is the device descriptor followed by the configurations in index order, with
    // nothing between them.
    Bytes block = dev.descriptorBlock();
    Bytes expected = dev.deviceDescriptor();
    expected.insert(expected.end(), first.begin(), first.end());
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(block, expected);
}

TEST(SimulatedUsbDeviceDescriptors, SuperSpeedEndpointsHaveCompanions)
{
    SimulatedUsbDevice::Options o;
    o.speed = SimulatedUsbDevice::Super;
    Bytes c = SimulatedUsbDevice(o).configurationDescriptor(0);
    int companions = 0;
    for (std::size_t i = 0; i + 1 < c.size() && c[i] != 0; i += c[i]) {
        if (c[i + 1] == 48) {
            ++companions;
            // An endpoint descriptor is 7 bytes long, so i - 7 is where the one before must start
            // and + 1 is its type byte. This checks the position of the companion, which the count
            // alone would not.
            EXPECT_EQ(c[i - 7 + 1], kEndpointDescriptor); // right after an endpoint
        }
    }
    EXPECT_EQ(companions, 5);
    EXPECT_EQ(endpointTypes(c)[0x81], 2);
}

TEST(SimulatedUsbDeviceDescriptors, StringsAreUtf16WithTheLanguageList)
{
    SimulatedUsbDevice dev;
    // String 0 is a list of language codes and not text. Its one entry, stored low byte first, is
    // 0x0409, US English.
    EXPECT_EQ(dev.stringDescriptor(0), (Bytes{4, 3, 0x09, 0x04}));
    Bytes product = dev.stringDescriptor(2);
    // Two header bytes, then two bytes for each character, low byte first, so a plain letter is
    // followed by 0. There is no terminator.
    ASSERT_EQ(product.size(), 2 + 2 * dev.options().product.size());
    EXPECT_EQ(product[0], product.size());
    EXPECT_EQ(product[1], 3);
    EXPECT_EQ(product[2], 'L');
    EXPECT_EQ(product[3], 0);
    EXPECT_TRUE(dev.stringDescriptor(4).empty());
}

TEST(SimulatedUsbDeviceControl, GetDescriptorIsCutToTheRequestedLength)
{
    SimulatedUsbDevice dev;
    // The length is an upper limit: asking for 64 returns the 18 bytes there are, while asking for
    // 9 of a configuration returns just its head, as a host does to learn the total length.
    UsbTransferResult r = dev.handleControl(getDescriptor(1, 0, 64), {});
    EXPECT_EQ(r.status, usbstatus::kOk);
    EXPECT_EQ(r.actualLength, 18u);
    EXPECT_EQ(r.data, dev.deviceDescriptor());
    r = dev.handleControl(getDescriptor(2, 0, 9), {});
    EXPECT_EQ(r.data.size(), 9u);
    r = dev.handleControl(getDescriptor(3, 2, 255, 0x0409), {});
    EXPECT_EQ(r.data, dev.stringDescriptor(2));
    // A length of 0 is a valid request that moves nothing, so it succeeds instead of stalling.
    r = dev.handleControl(getDescriptor(1, 0, 0), {});
    EXPECT_EQ(r.status, usbstatus::kOk);
    EXPECT_EQ(r.actualLength, 0u);
}

TEST(SimulatedUsbDeviceControl, UnsupportedRequestsStall)
{
    SimulatedUsbDevice dev;
    // The requests share one device and rely on its staying unconfigured: SET_CONFIGURATION 3 must
    // leave no trace, since the SET_INTERFACE and CLEAR_FEATURE rows stall for want of a
    // configuration.
    const SetupBytes stalls[] = {
        getDescriptor(2, 1, 9),     // no second configuration
        getDescriptor(3, 9, 255),   // no such string
        getDescriptor(15, 0, 5),    // BOS: not a SuperSpeed device
        getDescriptor(0x22, 0, 64), // HID report: no such class
        {0x00, 9, 3, 0, 0},         // SET_CONFIGURATION 3
        {0x00, 5, 128, 0, 0},       // SET_ADDRESS beyond 127
        {0x01, 11, 0, 0, 0},        // SET_INTERFACE before configuration
        {0x21, 9, 0, 0, 0},         // class request
        {0xc0, 0x7f, 0, 0, 4},      // unknown vendor request
        {0x02, 1, 0, 0x81, 0},      // CLEAR_FEATURE halt of an endpoint not configured
    };
    for (const SetupBytes& s : stalls)
        EXPECT_EQ(dev.handleControl(s, {}).status, usbstatus::kStall) << int(s.requestType) << "/" << int(s.request);
    EXPECT_EQ(dev.handleControl(getDescriptor(6, 0, 10), {}).data.size(), 10u); // high speed has a qualifier
}

TEST(SimulatedUsbDeviceControl, AddressConfigurationAndInterfaceChange)
{
    SimulatedUsbDevice dev;
    EXPECT_EQ(dev.handleControl({0x00, 5, 7, 0, 0}, {}).status, usbstatus::kOk);
    EXPECT_EQ(dev.address(), 7);
    // GET_CONFIGURATION answers 0 until one is set, then the value that was set.
    EXPECT_EQ(dev.handleControl({0x80, 8, 0, 0, 1}, {}).data, (Bytes{0}));
    EXPECT_EQ(dev.handleControl({0x00, 9, 1, 0, 0}, {}).status, usbstatus::kOk);
    EXPECT_EQ(dev.configuration(), 1);
    EXPECT_EQ(dev.handleControl({0x80, 8, 0, 0, 1}, {}).data, (Bytes{1}));
    // SET_INTERFACE carries the setting in the value field and the interface in the index field,
    // so this selects setting 1 of interface 1. Below, setting 2 of interface 1 and setting 1 of
    // interface 0 do not exist.
    EXPECT_EQ(dev.handleControl({0x01, 11, 1, 1, 0}, {}).status, usbstatus::kOk);
    EXPECT_EQ(dev.alternateSetting(1), 1);
    EXPECT_EQ(dev.handleControl({0x81, 10, 0, 1, 1}, {}).data, (Bytes{1}));
    EXPECT_EQ(dev.handleControl({0x01, 11, 2, 1, 0}, {}).status, usbstatus::kStall);
    EXPECT_EQ(dev.handleControl({0x01, 11, 1, 0, 0}, {}).status, usbstatus::kStall);
}

TEST(SimulatedUsbDeviceControl, VendorRequestsMoveDataBothWays)
{
    SimulatedUsbDevice dev;
    const Bytes payload{1, 2, 3, 4, 5};
    UsbTransferResult out = dev.handleControl({0x40, SimulatedUsbDevice::kVendorStore, 0, 0, 5}, payload);
    EXPECT_EQ(out.status, usbstatus::kOk);
    EXPECT_EQ(out.actualLength, 5u);
    // Fetching returns the stored bytes up to the length asked for and does not use them up, which
    // is why the next fetch of 2 still starts at 1.
    EXPECT_EQ(dev.handleControl({0xc0, SimulatedUsbDevice::kVendorFetch, 0, 0, 64}, {}).data, payload);
    EXPECT_EQ(dev.handleControl({0xc0, SimulatedUsbDevice::kVendorFetch, 0, 0, 2}, {}).data, (Bytes{1, 2}));
    Bytes pattern = dev.handleControl({0xc0, SimulatedUsbDevice::kVendorPattern, 0, 0, 300}, {}).data;
    ASSERT_EQ(pattern.size(), 300u);
    // Each byte is its index modulo 256, so the last one is 299 - 256 = 43. A pattern longer than
    // 256 bytes shows that the value wraps.
    EXPECT_EQ(pattern[299], 299 & 0xff);
    EXPECT_EQ(dev.handleControl({0x40, SimulatedUsbDevice::kVendorStore, 0, 0, 0}, Bytes(4097)).status,
              usbstatus::kStall);
}

TEST(SimulatedUsbDeviceTransfers, NothingMovesBeforeConfiguration)
{
    SimulatedUsbDevice dev;
    EXPECT_EQ(dev.submit(1, SimulatedUsbDevice::kBulkOut, Bytes{1}, 0)->status, usbstatus::kStall);
    // Before configuration a read stalls at once. It must not be held, as an empty loopback would
    // do on a configured device.
    EXPECT_EQ(dev.submit(2, SimulatedUsbDevice::kBulkIn, {}, 64)->status, usbstatus::kStall);
}

TEST_F(ConfiguredDevice, BulkInIsHeldUntilTheLoopbackHasData)
{
    // Two reads of different sizes wait in line. The six bytes written next are shared out in
    // order of submission: four fill the first read and the remaining two end the second, although
    // it asked for 64.
    EXPECT_FALSE(device_.submit(1, SimulatedUsbDevice::kBulkIn, {}, 4).has_value());
    EXPECT_FALSE(device_.submit(2, SimulatedUsbDevice::kBulkIn, {}, 64).has_value());
    EXPECT_EQ(device_.heldTransfers(), 2u);
    std::optional<UsbTransferResult> out = device_.submit(3, SimulatedUsbDevice::kBulkOut, Bytes{1, 2, 3, 4, 5, 6}, 0);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->actualLength, 6u);
    // The held reads complete in order, each with what fits.
    ASSERT_EQ(completions_.done.size(), 2u);
    EXPECT_EQ(completions_.done[0].first, 1u);
    EXPECT_EQ(completions_.done[0].second.data, (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(completions_.done[1].first, 2u);
    EXPECT_EQ(completions_.done[1].second.data, (Bytes{5, 6}));
    EXPECT_EQ(completions_.done[1].second.actualLength, 2u);
    EXPECT_EQ(device_.heldTransfers(), 0u);
}

TEST_F(ConfiguredDevice, BulkInWithDataWaitingAnswersAtOnce)
{
    // No read is waiting, so the bytes stay in the loopback. Reads of 2 then take them in order: 9
    // and 8 first, then the single 7 that is left.
    device_.submit(1, SimulatedUsbDevice::kBulkOut, Bytes{9, 8, 7}, 0);
    std::optional<UsbTransferResult> in = device_.submit(2, SimulatedUsbDevice::kBulkIn, {}, 2);
    ASSERT_TRUE(in);
    EXPECT_EQ(in->data, (Bytes{9, 8}));
    in = device_.submit(3, SimulatedUsbDevice::kBulkIn, {}, 2);
    ASSERT_TRUE(in);
    EXPECT_EQ(in->data, (Bytes{7}));
    // Transfers answered by the return value must not be reported a second time through the
    // handler.
    EXPECT_TRUE(completions_.done.empty());
}

TEST_F(ConfiguredDevice, InterruptReportsCompleteHeldReads)
{
    EXPECT_FALSE(device_.submit(5, SimulatedUsbDevice::kInterruptIn, {}, 8).has_value());
    // The report ends the held read with 2 of its 8 bytes.
    device_.queueInterruptReport({0xaa, 0xbb});
    ASSERT_EQ(completions_.done.size(), 1u);
    EXPECT_EQ(completions_.done[0].first, 5u);
    EXPECT_EQ(completions_.done[0].second.data, (Bytes{0xaa, 0xbb}));
    // A report longer than the read overflows it.
    device_.queueInterruptReport(Bytes(16, 1));
    std::optional<UsbTransferResult> r = device_.submit(6, SimulatedUsbDevice::kInterruptIn, {}, 8);
    ASSERT_TRUE(r);
    // The read takes the first 8 of the 16 bytes and reports overflow, so the host knows that the
    // report was cut. In the loopback a longer write is spread over several reads instead.
    EXPECT_EQ(r->status, usbstatus::kOverflow);
    EXPECT_EQ(r->actualLength, 8u);
}

TEST_F(ConfiguredDevice, HaltStallsHeldAndNewTransfersUntilCleared)
{
    EXPECT_FALSE(device_.submit(1, SimulatedUsbDevice::kBulkIn, {}, 64).has_value());
    // Halting an endpoint ends the reads already held on it, and new ones are refused until the
    // host clears the halt.
    device_.stallEndpoint(SimulatedUsbDevice::kBulkIn);
    ASSERT_EQ(completions_.done.size(), 1u);
    EXPECT_EQ(completions_.done[0].second.status, usbstatus::kStall);
    EXPECT_EQ(device_.submit(2, SimulatedUsbDevice::kBulkIn, {}, 64)->status, usbstatus::kStall);
    // GET_STATUS for an endpoint answers in two bytes, low byte first, with the halt in bit 0.
    EXPECT_EQ(device_.handleControl({0x82, 0, 0, 0x81, 2}, {}).data, (Bytes{1, 0}));
    EXPECT_TRUE(device_.halted(0x81));

    EXPECT_EQ(device_.handleControl({0x02, 1, 0, 0x81, 0}, {}).status, usbstatus::kOk); // CLEAR_FEATURE halt
    EXPECT_FALSE(device_.halted(0x81));
    EXPECT_EQ(device_.handleControl({0x82, 0, 0, 0x81, 2}, {}).data, (Bytes{0, 0}));
    // After the clear, a full round trip shows that the endpoint works again and not just that its
    // flag is down.
    device_.submit(3, SimulatedUsbDevice::kBulkOut, Bytes{1}, 0);
    EXPECT_EQ(device_.submit(4, SimulatedUsbDevice::kBulkIn, {}, 64)->data, (Bytes{1}));

    // The host can halt an endpoint too. The index 0x02 is the bulk OUT address, so this time the
    // write is refused.
    EXPECT_EQ(device_.handleControl({0x02, 3, 0, 0x02, 0}, {}).status, usbstatus::kOk); // SET_FEATURE halt
    EXPECT_EQ(device_.submit(5, SimulatedUsbDevice::kBulkOut, Bytes{1}, 0)->status, usbstatus::kStall);
}

TEST_F(ConfiguredDevice, CancelRemovesOnlyHeldTransfers)
{
    EXPECT_FALSE(device_.submit(1, SimulatedUsbDevice::kBulkIn, {}, 64).has_value());
    // Cancelling gives true once, when it removes the held transfer. The same tag again, or one
    // never submitted, gives false.
    EXPECT_TRUE(device_.cancel(1));
    EXPECT_FALSE(device_.cancel(1));
    EXPECT_FALSE(device_.cancel(99));
    device_.submit(2, SimulatedUsbDevice::kBulkOut, Bytes{1}, 0);
    // The cancelled read must not come back: the write finds no waiting read, and the handler has
    // not been called for the cancel either.
    EXPECT_TRUE(completions_.done.empty());
}

TEST_F(ConfiguredDevice, NewConfigurationEndsHeldTransfers)
{
    EXPECT_FALSE(device_.submit(1, SimulatedUsbDevice::kInterruptIn, {}, 8).has_value());
    // Value 0 returns the device to the unconfigured state. Held transfers end with kShutdown and
    // not kStall, so the host can tell a vanished endpoint from a halted one.
    EXPECT_EQ(device_.handleControl({0x00, 9, 0, 0, 0}, {}).status, usbstatus::kOk);
    ASSERT_EQ(completions_.done.size(), 1u);
    EXPECT_EQ(completions_.done[0].second.status, usbstatus::kShutdown);
    EXPECT_EQ(device_.configuration(), 0);
}

TEST_F(ConfiguredDevice, CompletionHandlerMayCallTheDeviceAgain)
{
    std::vector<Bytes> seen;
    // Replaces the fixture's handler with one that submits a new read from inside the completion.
    // The device must have taken the finished read off its list before it calls out, or the nested
    // call would work on a half-updated list. The size check limits this to the first completion,
    // so read 2 is submitted once.
    device_.setCompletionHandler([&](std::uint64_t, const UsbTransferResult& r) {
        seen.push_back(r.data);
        if (seen.size() == 1) {
            EXPECT_FALSE(device_.submit(2, SimulatedUsbDevice::kBulkIn, {}, 64).has_value());
        }
    });
    EXPECT_FALSE(device_.submit(1, SimulatedUsbDevice::kBulkIn, {}, 64).has_value());
    device_.submit(3, SimulatedUsbDevice::kBulkOut, Bytes{1}, 0);
    device_.submit(4, SimulatedUsbDevice::kBulkOut, Bytes{2}, 0);
    // Byte 1 goes to read 1 and byte 2 to the read submitted by the handler, so neither byte is
    // lost or delivered twice.
    EXPECT_EQ(seen, (std::vector<Bytes>{{1}, {2}}));
}

TEST_F(ConfiguredDevice, IsochronousNeedsTheAlternateSetting)
{
    // Setting 0 is in force after configuration and has no isochronous endpoints. The transfer is
    // refused as a whole, and each of its three packets counts as an error.
    const std::uint32_t lengths[] = {192, 192, 192};
    UsbIsoResult r = device_.submitIso(SimulatedUsbDevice::kIsoIn, lengths, {}, 0);
    EXPECT_EQ(r.status, usbstatus::kStall);
    EXPECT_EQ(r.errorCount, 3u);
}

TEST_F(ConfiguredDevice, IsochronousInFillsEachSlotFromItsStart)
{
    ASSERT_EQ(device_.handleControl({0x01, 11, 1, 1, 0}, {}).status, usbstatus::kOk);
    // The device fills 192, 100 and 0 bytes of three slots of 192.
    device_.setIsoInActualLengths({192, 100, 0});
    const std::uint32_t lengths[] = {192, 192, 192};
    UsbIsoResult r = device_.submitIso(SimulatedUsbDevice::kIsoIn, lengths, {}, 77);
    EXPECT_EQ(r.status, usbstatus::kOk);
    EXPECT_EQ(r.startFrame, 77u);
    ASSERT_EQ(r.packets.size(), 3u);
    EXPECT_EQ(r.packets[0].actualLength, 192u);
    EXPECT_EQ(r.packets[1].actualLength, 100u);
    EXPECT_EQ(r.packets[2].actualLength, 0u);
    // The data keeps the full layout of 3 * 192 = 576 bytes; short packets are not moved together.
    // Packet n holds bytes of value n and starts at n * 192, so packet 1 covers 192 to 291 and the
    // rest of its slot, from 292, is zero.
    ASSERT_EQ(r.data.size(), 576u);
    EXPECT_EQ(r.data[191], 0);
    EXPECT_EQ(r.data[192], 1);
    EXPECT_EQ(r.data[291], 1);
    EXPECT_EQ(r.data[292], 0);
    EXPECT_EQ(r.data[384], 0);
}

TEST_F(ConfiguredDevice, IsochronousOutKeepsWhatArrives)
{
    ASSERT_EQ(device_.handleControl({0x01, 11, 1, 1, 0}, {}).status, usbstatus::kOk);
    const std::uint32_t lengths[] = {2, 3};
    // Out data is packed without gaps: the first packet takes bytes 1 and 2, the second takes 3, 4
    // and 5.
    UsbIsoResult r = device_.submitIso(SimulatedUsbDevice::kIsoOut, lengths, Bytes{1, 2, 3, 4, 5}, 0);
    EXPECT_EQ(r.packets[0].actualLength, 2u);
    EXPECT_EQ(r.packets[1].actualLength, 3u);
    EXPECT_EQ(device_.isoOutReceived(), (Bytes{1, 2, 3, 4, 5}));
    // Out data shorter than the slots fills what it can.
    const std::uint32_t more[] = {4, 4};
    r = device_.submitIso(SimulatedUsbDevice::kIsoOut, more, Bytes{6, 7, 8}, 0);
    // Three bytes for two slots of four: the first packet gets all three and the second is empty.
    EXPECT_EQ(r.packets[0].actualLength, 3u);
    EXPECT_EQ(r.packets[1].actualLength, 0u);
}

// The echo device gives back each out packet, empty ones too, in order and
// across transfers; in packets beyond them are empty.
TEST(SimulatedUsbDeviceIsoEcho, InPacketsAreTheOutPacketsInTurn)
{
    SimulatedUsbDevice::Options o;
    o.isoEcho = true;
    SimulatedUsbDevice device(o);
    ASSERT_EQ(device.handleControl({0x00, 9, 1, 0, 0}, {}).status, usbstatus::kOk);
    ASSERT_EQ(device.handleControl({0x01, 11, 1, 1, 0}, {}).status, usbstatus::kOk);
    // Packets of 3, 0 and 192 bytes use up the 195 bytes of data. The empty one is there to show
    // that packet borders are kept and the echo is not one stream of bytes.
    const std::uint32_t out1[] = {3, 0, 192};
    Bytes data1(195);
    for (std::size_t i = 0; i < data1.size(); ++i)
        data1[i] = static_cast<std::uint8_t>(i + 1);
    EXPECT_EQ(device.submitIso(SimulatedUsbDevice::kIsoOut, out1, data1, 0).status, usbstatus::kOk);
    const std::uint32_t out2[] = {1};
    device.submitIso(SimulatedUsbDevice::kIsoOut, out2, Bytes{0xee}, 0);

    // Two slots take the first two packets, 3 bytes and none. The short packet does not draw on
    // the next one to fill its slot.
    const std::uint32_t slots[] = {192, 192};
    UsbIsoResult r = device.submitIso(SimulatedUsbDevice::kIsoIn, slots, {}, 0);
    ASSERT_EQ(r.packets.size(), 2u);
    EXPECT_EQ(r.packets[0].actualLength, 3u);
    EXPECT_EQ(r.packets[1].actualLength, 0u);
    ASSERT_EQ(r.data.size(), 384u);
    EXPECT_EQ(Bytes(r.data.begin(), r.data.begin() + 3), (Bytes{1, 2, 3}));
    EXPECT_EQ(r.data[3], 0);

    // The next transfer goes on where the last one stopped: the 192-byte packet, which starts at
    // data1[3], then the single byte of the second out transfer at the start of slot 1, then an
    // empty packet.
    const std::uint32_t more[] = {192, 192, 192};
    r = device.submitIso(SimulatedUsbDevice::kIsoIn, more, {}, 0);
    EXPECT_EQ(r.packets[0].actualLength, 192u);
    EXPECT_EQ(Bytes(r.data.begin(), r.data.begin() + 192), Bytes(data1.begin() + 3, data1.end()));
    EXPECT_EQ(r.packets[1].actualLength, 1u);
    EXPECT_EQ(r.data[192], 0xee);
    EXPECT_EQ(r.packets[2].actualLength, 0u) << "nothing left to give back";
    EXPECT_EQ(r.status, usbstatus::kOk);
}

TEST_F(ConfiguredDevice, OversizedIsochronousTransferIsRefused)
{
    ASSERT_EQ(device_.handleControl({0x01, 11, 1, 1, 0}, {}).status, usbstatus::kOk);
    // Eight slots of 0x40000000 add up to 2^33 bytes, which a 32-bit sum would wrap to 0. The
    // total must be checked before any buffer is made, and the refused transfer carries no data.
    std::vector<std::uint32_t> lengths(8, 0x40000000);
    UsbIsoResult r = device_.submitIso(SimulatedUsbDevice::kIsoIn, lengths, {}, 0);
    EXPECT_EQ(r.status, usbstatus::kOverflow);
    EXPECT_TRUE(r.data.empty());
}

TEST(SimulatedUsbDeviceSecondConfiguration, HasInterruptEndpointsAndNoIsochronous)
{
    SimulatedUsbDevice::Options o;
    o.secondConfiguration = true;
    SimulatedUsbDevice dev(o);
    // Selects the configuration by its value 2, not by its index 1.
    ASSERT_EQ(dev.handleControl({0x00, 9, 2, 0, 0}, {}).status, usbstatus::kOk);
    dev.submit(1, SimulatedUsbDevice::kBulkOut, Bytes{4}, 0);
    // The loopback joins the same two addresses here, although they are interrupt endpoints in
    // this configuration.
    EXPECT_EQ(dev.submit(2, SimulatedUsbDevice::kBulkIn, {}, 8)->data, (Bytes{4}));
    // Setting 1 of interface 1 belongs to the first configuration, so the same request that
    // succeeds there stalls here.
    EXPECT_EQ(dev.handleControl({0x01, 11, 1, 1, 0}, {}).status, usbstatus::kStall);
}

} // namespace
