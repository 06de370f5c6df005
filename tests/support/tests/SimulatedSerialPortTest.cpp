// The simulated device as a CDC-ACM serial port: the descriptor set a
// kernel's class driver binds to, the ACM class requests, and the data
// interface's bulk pair that sends back what it receives.
#include "support/SimulatedUsbDevice.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Options for the serial function with the rest left at their defaults, which include high speed:
// the 512-byte bulk packets checked below depend on that.
SimulatedUsbDevice::Options serialOptions()
{
    SimulatedUsbDevice::Options o;
    o.function = SimulatedUsbDevice::Function::SerialPort;
    return o;
}

// The descriptors of a configuration, each as its own byte string.
std::vector<Bytes> split(const Bytes& config)
{
    std::vector<Bytes> out;
    // A length below 2 cannot hold the length and type bytes, and a length of 0 would keep the
    // loop in place forever. A descriptor that runs past the end also stops the walk. Malformed
    // input thus yields fewer bytes than the configuration has, which callers detect by adding up
    // the sizes or counting the pieces.
    for (std::size_t i = 0; i + 1 < config.size() && config[i] >= 2 && i + config[i] <= config.size(); i += config[i])
        out.emplace_back(config.begin() + static_cast<std::ptrdiff_t>(i),
                         config.begin() + static_cast<std::ptrdiff_t>(i + config[i]));
    return out;
}

// A configured serial device, with done_ collecting the transfers that were held and finished
// later. Results that are ready at once are returned by submit and do not appear there.
class SerialPort : public ::testing::Test {
protected:
    void SetUp() override
    {
        device_.setCompletionHandler(
            [this](std::uint64_t tag, const UsbTransferResult& r) { done_.emplace_back(tag, r); });
        ASSERT_EQ(device_.handleControl({0x00, 9, 1, 0, 0}, {}).status, usbstatus::kOk);
    }
    // Sends a class request and fills in the length field to match its direction. The caller gives
    // length for requests that read, and out for those that write.
    UsbTransferResult classRequest(std::uint8_t type, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                                   const Bytes& out = {}, std::uint16_t length = 0)
    {
        // Bit 7 of the type means device to host. For 0xa1 the given length is used; for 0x21 it
        // is the payload size, so a 2-byte line coding is announced as 2.
        const std::uint16_t wLength = (type & 0x80) ? length : static_cast<std::uint16_t>(out.size());
        return device_.handleControl({type, request, value, index, wLength}, out);
    }
    SimulatedUsbDevice device_{serialOptions()};
    std::vector<std::pair<std::uint64_t, UsbTransferResult>> done_;
};

TEST(SimulatedSerialPortDescriptors, CommunicationAndDataInterfaces)
{
    SimulatedUsbDevice::Options o = serialOptions();
    o.secondConfiguration = true; // does not apply to the serial port
    SimulatedUsbDevice dev(o);
    const Bytes device = dev.deviceDescriptor();
    EXPECT_EQ(device[4], 0x02) << "communications device class";
    EXPECT_EQ(device[17], 1);
    EXPECT_EQ(dev.configurationCount(), 1u);
    // Index 1 has no descriptor although the option asked for a second configuration.
    EXPECT_TRUE(dev.configurationDescriptor(1).empty());

    const Bytes config = dev.configurationDescriptor(0);
    ASSERT_GE(config.size(), 9u);
    EXPECT_EQ(config[2] | (config[3] << 8), static_cast<int>(config.size()));
    EXPECT_EQ(config[4], 2) << "two interfaces";
    const std::vector<Bytes> d = split(config);
    std::size_t total = 0;
    for (const Bytes& b : d)
        total += b.size();
    // split stops early at a bad length, so equal totals prove that the walk reached the end. The
    // indexes used below depend on it.
    ASSERT_EQ(total, config.size()) << "descriptors fill the configuration exactly";

    // In order: configuration, communication interface, header, call
    // management, ACM, union, notification endpoint, data interface, bulk in, bulk out.
    ASSERT_EQ(d.size(), 10u);
    // Interface 0 has one endpoint and the codes 0x02, 0x02, 0x01: communications, abstract
    // control model, AT commands. The class driver matches on these.
    EXPECT_EQ(d[1], (Bytes{9, 4, 0, 0, 1, 0x02, 0x02, 0x01, 0}));
    EXPECT_EQ(d[2], (Bytes{5, 0x24, 0x00, 0x10, 0x01}));
    // The last byte names interface 1 as the one that carries data, and the union descriptor at
    // d[5] must agree: interface 0 controls, interface 1 is subordinate.
    EXPECT_EQ(d[3], (Bytes{5, 0x24, 0x01, 0x00, 1}));
    // Capability bit 1 announces the line coding and control line state requests that the tests
    // below send.
    EXPECT_EQ(d[4], (Bytes{4, 0x24, 0x02, 0x02}));
    EXPECT_EQ(d[5], (Bytes{5, 0x24, 0x06, 0, 1}));
    EXPECT_EQ(d[6][1], 5);
    EXPECT_EQ(d[6][2], SimulatedUsbDevice::kInterruptIn);
    EXPECT_EQ(d[6][3], 3);
    // The data interface is number 1, with two endpoints and class 0x0a. It has no alternate
    // setting, so nothing must be selected before data can flow.
    EXPECT_EQ(d[7], (Bytes{9, 4, 1, 0, 2, 0x0a, 0, 0, 0}));
    EXPECT_EQ(d[8][2], SimulatedUsbDevice::kBulkIn);
    EXPECT_EQ(d[8][3], 2);
    EXPECT_EQ(d[8][4] | (d[8][5] << 8), 512) << "high speed bulk packets";
    EXPECT_EQ(d[9][2], SimulatedUsbDevice::kBulkOut);
    EXPECT_EQ(d[9][3], 2);

    // The block of a bind acknowledgement holds the device and the one configuration.
    const Bytes block = dev.descriptorBlock();
    // 18 is the size of the device descriptor that comes first.
    EXPECT_EQ(block.size(), 18u + config.size());
}

TEST(SimulatedSerialPortDescriptors, FullSpeedBulkPacketsAndSuperSpeedCompanions)
{
    SimulatedUsbDevice::Options o = serialOptions();
    o.speed = SimulatedUsbDevice::Full;
    std::vector<Bytes> d = split(SimulatedUsbDevice(o).configurationDescriptor(0));
    ASSERT_EQ(d.size(), 10u);
    EXPECT_EQ(d[8][4] | (d[8][5] << 8), 64);

    o.speed = SimulatedUsbDevice::Super;
    d = split(SimulatedUsbDevice(o).configurationDescriptor(0));
    // The three endpoints add three descriptors to the ten. The notification endpoint stays at 6
    // with its companion at 7, which moves the data interface to 8, the bulk endpoints to 9 and
    // 11, and their companions to 10 and 12. Type 48 is the SuperSpeed companion.
    ASSERT_EQ(d.size(), 13u) << "each endpoint followed by its companion";
    EXPECT_EQ(d[7][1], 48);
    EXPECT_EQ(d[10][1], 48);
    EXPECT_EQ(d[12][1], 48);
}

TEST_F(SerialPort, LineCodingIsKeptAndAnswered)
{
    // The first four bytes are the rate, low byte first: 0x0001c200 is 115200. Then come stop bits
    // (0 means one), parity (0 means none) and data bits.
    EXPECT_EQ(device_.lineCoding(), (Bytes{0x00, 0xc2, 0x01, 0x00, 0x00, 0x00, 0x08})) << "115200 8N1 at first";
    UsbTransferResult r = classRequest(0xa1, SimulatedUsbDevice::kGetLineCoding, 0, 0, {}, 7);
    ASSERT_EQ(r.status, usbstatus::kOk);
    EXPECT_EQ(r.data, device_.lineCoding());

    const Bytes coding{0x80, 0x25, 0x00, 0x00, 0x02, 0x01, 0x07}; // 9600, 2 stop bits, odd, 7 bits
    r = classRequest(0x21, SimulatedUsbDevice::kSetLineCoding, 0, 0, coding);
    ASSERT_EQ(r.status, usbstatus::kOk);
    EXPECT_EQ(r.actualLength, 7u);
    EXPECT_EQ(device_.lineCoding(), coding);
    // A shorter read is not an error. Four bytes return just the rate, 0x2580 = 9600.
    r = classRequest(0xa1, SimulatedUsbDevice::kGetLineCoding, 0, 0, {}, 4);
    EXPECT_EQ(r.data, (Bytes{0x80, 0x25, 0x00, 0x00})) << "cut to wLength";
}

TEST_F(SerialPort, ControlLineStateAndBreak)
{
    // The state travels in the value field and there is no data phase. Bit 0 is DTR and bit 1 is
    // RTS, so 3 raises both and 0 drops both.
    EXPECT_EQ(classRequest(0x21, SimulatedUsbDevice::kSetControlLineState, 0x0003, 0).status, usbstatus::kOk);
    EXPECT_EQ(device_.controlLineState(), 0x0003) << "DTR and RTS";
    EXPECT_EQ(classRequest(0x21, SimulatedUsbDevice::kSetControlLineState, 0, 0).status, usbstatus::kOk);
    EXPECT_EQ(device_.controlLineState(), 0);
    // The value is the length of the break in milliseconds. The request is accepted without any
    // data.
    EXPECT_EQ(classRequest(0x21, SimulatedUsbDevice::kSendBreak, 250, 0).status, usbstatus::kOk);
}

TEST_F(SerialPort, MalformedClassRequestsStallAndChangeNothing)
{
    // A copy taken before the bad requests, to compare against once they have all been sent.
    const Bytes before = device_.lineCoding();
    struct Case {
        const char* what;
        std::uint8_t type;
        std::uint8_t request;
        std::uint16_t index;
        Bytes out;
    };
    // Each row breaks one rule of a valid request: a payload of 2 or 8 bytes instead of 7,
    // interface 1 instead of 0, the device as recipient instead of an interface, or an unknown
    // request code. The 7-byte payloads are well formed in size, so those rows stall because of
    // their target.
    const Case cases[] = {
        {"short line coding", 0x21, SimulatedUsbDevice::kSetLineCoding, 0, {0x80, 0x25}},
        {"long line coding", 0x21, SimulatedUsbDevice::kSetLineCoding, 0, Bytes(8, 1)},
        {"to the data interface", 0x21, SimulatedUsbDevice::kSetLineCoding, 1, Bytes(7, 1)},
        {"to the device", 0x20, SimulatedUsbDevice::kSetLineCoding, 0, Bytes(7, 1)},
        {"unknown request", 0x21, 0x7f, 0, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(classRequest(c.type, c.request, 0, c.index, c.out).status, usbstatus::kStall) << c.what;
    EXPECT_EQ(device_.lineCoding(), before);
}

TEST(SimulatedSerialPortControl, ClassRequestsNeedTheSerialFunctionAndAConfiguration)
{
    // The default device is configured before the request, so the stall comes from its function
    // and not from a missing configuration. The second half turns this around: the right function,
    // not configured.
    SimulatedUsbDevice loopback;
    ASSERT_EQ(loopback.handleControl({0x00, 9, 1, 0, 0}, {}).status, usbstatus::kOk);
    EXPECT_EQ(loopback.handleControl({0x21, SimulatedUsbDevice::kSetControlLineState, 3, 0, 0}, {}).status,
              usbstatus::kStall);

    SimulatedUsbDevice serial(serialOptions());
    EXPECT_EQ(serial.handleControl({0x21, SimulatedUsbDevice::kSetControlLineState, 3, 0, 0}, {}).status,
              usbstatus::kStall)
        << "not configured yet";
}

TEST_F(SerialPort, WhatIsWrittenReadsBackAndReadsWaitForData)
{
    // The read asks for 1024 bytes and waits. Five bytes are enough to finish it later: a read
    // ends with what is there and does not wait to be filled.
    ASSERT_FALSE(device_.submit(1, SimulatedUsbDevice::kBulkIn, {}, 1024).has_value()) << "held without data";
    ASSERT_FALSE(device_.submit(2, SimulatedUsbDevice::kInterruptIn, {}, 16).has_value()) << "no notification yet";
    const Bytes sent{'h', 'e', 'l', 'l', 'o'};
    auto w = device_.submit(3, SimulatedUsbDevice::kBulkOut, sent, 0);
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->actualLength, sent.size());
    // The write was answered by its return value, so the handler saw the earlier read alone.
    ASSERT_EQ(done_.size(), 1u);
    EXPECT_EQ(done_[0].first, 1u);
    EXPECT_EQ(done_[0].second.data, sent);
    EXPECT_EQ(device_.heldTransfers(), 1u) << "the notification read stays held";
}

TEST_F(SerialPort, NoIsochronousInterface)
{
    EXPECT_EQ(device_.handleControl({0x01, 11, 1, 1, 0}, {}).status, usbstatus::kStall) << "no alternate setting 1";
    // Setting 0 is the one the data interface has, so selecting it is accepted while setting 1
    // stalls.
    EXPECT_EQ(device_.handleControl({0x01, 11, 0, 1, 0}, {}).status, usbstatus::kOk);
    const std::uint32_t lengths[] = {192};
    const UsbIsoResult r = device_.submitIso(SimulatedUsbDevice::kIsoIn, lengths, {}, 0);
    EXPECT_EQ(r.status, usbstatus::kStall);
}

} // namespace
