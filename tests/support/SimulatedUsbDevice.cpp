/*
 * Answers control, bulk, interrupt and isochronous transfers as a loopback device, a serial port
 * or a mass-storage disk, depending on the options. Control requests set the configuration,
 * alternate settings and halts, which decide the endpoints that submit() and submitIso() accept.
 * An IN transfer that finds no data waits in held_ until data arrives, its endpoint halts, the
 * configuration is set or cancel() takes it out. Methods ending in Locked need mutex_ held by the
 * caller; those that finish held transfers collect them in a done list, which the public methods
 * pass to deliver() after unlocking.
 */
#include "support/SimulatedUsbDevice.h"

#include "base/ByteWriter.h"

#include <algorithm>

namespace {

constexpr std::uint8_t kDescDevice = 1;
constexpr std::uint8_t kDescConfiguration = 2;
constexpr std::uint8_t kDescString = 3;
constexpr std::uint8_t kDescInterface = 4;
constexpr std::uint8_t kDescEndpoint = 5;
constexpr std::uint8_t kDescQualifier = 6;
constexpr std::uint8_t kDescBos = 15;
constexpr std::uint8_t kDescCapability = 16;
constexpr std::uint8_t kDescSsCompanion = 48;
constexpr std::uint8_t kDescCsInterface = 0x24;

constexpr std::uint8_t kClassCommunications = 0x02;
constexpr std::uint8_t kClassCdcData = 0x0a;
constexpr std::uint8_t kSubclassAcm = 0x02;
constexpr std::uint8_t kProtocolAtCommands = 0x01;
constexpr std::uint8_t kClassMassStorage = 0x08;
constexpr std::uint8_t kSubclassScsi = 0x06;
constexpr std::uint8_t kProtocolBulkOnly = 0x50;
constexpr std::size_t kLineCodingBytes = 7;

constexpr std::uint8_t kGetStatus = 0;
constexpr std::uint8_t kClearFeature = 1;
constexpr std::uint8_t kSetFeature = 3;
constexpr std::uint8_t kSetAddress = 5;
constexpr std::uint8_t kGetDescriptor = 6;
constexpr std::uint8_t kGetConfiguration = 8;
constexpr std::uint8_t kSetConfiguration = 9;
constexpr std::uint8_t kGetInterface = 10;
constexpr std::uint8_t kSetInterface = 11;

constexpr std::uint16_t kFeatureEndpointHalt = 0;
constexpr std::size_t kVendorDataLimit = 4096;
constexpr std::uint64_t kIsoTransferLimit = 1024 * 1024;
constexpr std::size_t kIsoEchoPacketLimit = 4096;

constexpr std::uint8_t kTransferIso = 1;
constexpr std::uint8_t kTransferBulk = 2;
constexpr std::uint8_t kTransferInterrupt = 3;

UsbTransferResult stall()
{
    UsbTransferResult r;
    r.status = usbstatus::kStall;
    return r;
}

// The host's wLength is an upper bound: asking for 8 bytes of the 18-byte device descriptor
// returns the first 8, while asking for 255 returns all 18 as a short answer.
UsbTransferResult inData(std::vector<std::uint8_t> data, std::uint16_t wLength)
{
    UsbTransferResult r;
    if (data.size() > wLength)
        data.resize(wLength);
    r.actualLength = static_cast<std::uint32_t>(data.size());
    r.data = std::move(data);
    return r;
}

// An OUT transfer reports only how many bytes were taken and carries no data back.
UsbTransferResult outDone(std::size_t n)
{
    UsbTransferResult r;
    r.actualLength = static_cast<std::uint32_t>(n);
    return r;
}

} // namespace

SimulatedUsbDevice::SimulatedUsbDevice() : SimulatedUsbDevice(Options{}) {}

SimulatedUsbDevice::SimulatedUsbDevice(Options options) : options_(std::move(options))
{
    // Uses options_, since the parameter has been moved from. For other functions storage_ stays
    // null, and submit() and completeHeldLocked() go by that to choose between the disk and the
    // loopback buffer.
    if (massStorage())
        storage_ = std::make_unique<SimulatedBulkOnlyTransport>(
            SimulatedScsiDisk(options_.disk, options_.manufacturer, options_.product));
}

std::vector<std::uint8_t> SimulatedUsbDevice::deviceDescriptor() const
{
    std::uint16_t bcdUsb = options_.speed == Super ? 0x0300 : options_.speed == High ? 0x0200 : 0x0110;
    // At SuperSpeed this field is an exponent, so 9 means 2^9 = 512 bytes; at the other speeds it
    // is the size itself.
    std::uint8_t maxPacket0 = options_.speed == Super ? 9 : options_.speed == Low ? 8 : 64;
    ByteWriter w(18);
    // Class 0 leaves the class to be read from each interface.
    const std::uint8_t deviceClass = serialPort() ? kClassCommunications : 0;
    w.u8(18).u8(kDescDevice).u16le(bcdUsb).u8(deviceClass).u8(0).u8(0).u8(maxPacket0);
    w.u16le(options_.vendorId).u16le(options_.productId).u16le(options_.bcdDevice);
    // The string indexes 1, 2 and 3 must agree with the order in stringDescriptor().
    w.u8(1).u8(2).u8(3).u8(static_cast<std::uint8_t>(configurationCount()));
    return w.take();
}

unsigned SimulatedUsbDevice::configurationCount() const
{
    // The serial port and the disk have one configuration whatever the option says, so
    // configuration_ == 2 implies the loopback function.
    return options_.secondConfiguration && options_.function == Function::Loopback ? 2 : 1;
}

// index counts from 0, while SET_CONFIGURATION takes the value inside the descriptor, which is
// index + 1. What is described here must agree with endpointKindLocked(), which decides what a
// transfer to each address does.
std::vector<std::uint8_t> SimulatedUsbDevice::configurationBytes(unsigned index) const
{
    if (serialPort())
        return serialConfigurationBytes();
    if (massStorage())
        return storageConfigurationBytes();
    const bool super = options_.speed == Super;
    const bool fast = options_.speed == High || super;
    const std::uint16_t bulkMax = super ? 1024 : options_.speed == High ? 512 : 64;
    // Both values mean 1 ms for an interrupt endpoint: the faster speeds count 2^(4-1) = 8
    // microframes of 125 microseconds, full speed counts one frame.
    const std::uint8_t interval = fast ? 4 : 1;
    ByteWriter w;
    auto endpoint = [&](std::uint8_t address, std::uint8_t type, std::uint16_t maxPacket, std::uint8_t every) {
        w.u8(7).u8(kDescEndpoint).u8(address).u8(type).u16le(maxPacket).u8(every);
        if (super) {
            // The companion states the bytes moved per service interval, which applies to periodic
            // endpoints only and is therefore 0 for bulk.
            std::uint16_t perInterval = type == kTransferBulk ? 0 : maxPacket;
            w.u8(6).u8(kDescSsCompanion).u8(0).u8(0).u16le(perInterval);
        }
    };
    auto interface = [&](std::uint8_t number, std::uint8_t alternate, std::uint8_t endpoints) {
        w.u8(9).u8(kDescInterface).u8(number).u8(alternate).u8(endpoints).u8(0xff).u8(0).u8(0).u8(0);
    };
    const bool second = index == 1;
    // The total length is written as 0 here and filled in at the end, when the size is known.
    w.u8(9).u8(kDescConfiguration).u16le(0).u8(second ? 1 : 2).u8(second ? 2 : 1).u8(0).u8(0x80).u8(50);
    if (second) {
        interface(0, 0, 3);
        // The same addresses as the bulk pair of the first configuration, now as interrupt
        // endpoints. Loopback goes by address, so it works here too.
        endpoint(kBulkIn, kTransferInterrupt, 64, interval);
        endpoint(kBulkOut, kTransferInterrupt, 64, interval);
        endpoint(kInterruptIn, kTransferInterrupt, 16, interval);
    } else {
        interface(0, 0, 3);
        endpoint(kBulkIn, kTransferBulk, bulkMax, 0);
        endpoint(kBulkOut, kTransferBulk, bulkMax, 0);
        endpoint(kInterruptIn, kTransferInterrupt, 16, interval);
        // Setting 0 has no endpoints, so the isochronous pair does not exist until the host
        // selects setting 1.
        interface(1, 0, 0);
        interface(1, 1, 2);
        endpoint(kIsoIn, kTransferIso | 0x04, kIsoMaxPacket, interval);
        endpoint(kIsoOut, kTransferIso | 0x04, kIsoMaxPacket, interval);
    }
    std::vector<std::uint8_t> out = w.take();
    // Total length, little-endian. At high speed the first configuration takes 9 + 9 + 3 * 7 + 9 +
    // 9 + 2 * 7 = 71 bytes; at SuperSpeed five companions of 6 bytes make it 101.
    out[2] = static_cast<std::uint8_t>(out.size());
    out[3] = static_cast<std::uint8_t>(out.size() >> 8);
    return out;
}

// A CDC-ACM function: the communication interface with its class descriptors
// (header, call management, abstract control management, union) and the
// notification endpoint, then the data interface with the bulk pair.
std::vector<std::uint8_t> SimulatedUsbDevice::serialConfigurationBytes() const
{
    const bool super = options_.speed == Super;
    const bool fast = options_.speed == High || super;
    const std::uint16_t bulkMax = super ? 1024 : options_.speed == High ? 512 : 64;
    ByteWriter w;
    auto endpoint = [&](std::uint8_t address, std::uint8_t type, std::uint16_t maxPacket, std::uint8_t every) {
        w.u8(7).u8(kDescEndpoint).u8(address).u8(type).u16le(maxPacket).u8(every);
        if (super)
            w.u8(6).u8(kDescSsCompanion).u8(0).u8(0).u16le(type == kTransferBulk ? 0 : maxPacket);
    };
    // Two interfaces, configuration value 1; the zero total length is replaced below.
    w.u8(9).u8(kDescConfiguration).u16le(0).u8(2).u8(1).u8(0).u8(0x80).u8(50);
    w.u8(9).u8(kDescInterface).u8(0).u8(0).u8(1);
    w.u8(kClassCommunications).u8(kSubclassAcm).u8(kProtocolAtCommands).u8(0);
    w.u8(5).u8(kDescCsInterface).u8(0x00).u16le(0x0110);  // header, CDC 1.10
    w.u8(5).u8(kDescCsInterface).u8(0x01).u8(0x00).u8(1); // call management: data on interface 1
    w.u8(4).u8(kDescCsInterface).u8(0x02).u8(0x02);       // ACM: line coding and serial state
    w.u8(5).u8(kDescCsInterface).u8(0x06).u8(0).u8(1);    // union: master 0, slave 1
    // Either value asks for a poll every 16 ms: 2^(8-1) = 128 microframes, or 16 frames.
    endpoint(kInterruptIn, kTransferInterrupt, 16, fast ? 8 : 16);
    w.u8(9).u8(kDescInterface).u8(1).u8(0).u8(2).u8(kClassCdcData).u8(0).u8(0).u8(0);
    endpoint(kBulkIn, kTransferBulk, bulkMax, 0);
    endpoint(kBulkOut, kTransferBulk, bulkMax, 0);
    std::vector<std::uint8_t> out = w.take();
    // At high speed this comes to 67 bytes, of which 19 are the four class descriptors; SuperSpeed
    // adds three companions for 85.
    out[2] = static_cast<std::uint8_t>(out.size());
    out[3] = static_cast<std::uint8_t>(out.size() >> 8);
    return out;
}

// One mass-storage interface (SCSI commands, bulk-only transport) with the bulk pair.
std::vector<std::uint8_t> SimulatedUsbDevice::storageConfigurationBytes() const
{
    const std::uint16_t bulkMax = options_.speed == Super ? 1024 : options_.speed == High ? 512 : 64;
    ByteWriter w;
    w.u8(9).u8(kDescConfiguration).u16le(0).u8(1).u8(1).u8(0).u8(0x80).u8(50);
    w.u8(9).u8(kDescInterface).u8(0).u8(0).u8(2).u8(kClassMassStorage).u8(kSubclassScsi).u8(kProtocolBulkOnly).u8(0);
    for (const std::uint8_t address : {kBulkIn, kBulkOut}) {
        w.u8(7).u8(kDescEndpoint).u8(address).u8(kTransferBulk).u16le(bulkMax).u8(0);
        if (options_.speed == Super)
            w.u8(6).u8(kDescSsCompanion).u8(0).u8(0).u16le(0);
    }
    std::vector<std::uint8_t> out = w.take();
    // 32 bytes at high speed, 44 with the two SuperSpeed companions.
    out[2] = static_cast<std::uint8_t>(out.size());
    out[3] = static_cast<std::uint8_t>(out.size() >> 8);
    return out;
}

std::vector<std::uint8_t> SimulatedUsbDevice::configurationDescriptor(unsigned index) const
{
    // Out of range gives an empty vector; configurationBytes() itself does not check its index.
    if (index >= configurationCount())
        return {};
    return configurationBytes(index);
}

std::vector<std::uint8_t> SimulatedUsbDevice::stringDescriptor(std::uint8_t index) const
{
    // Index 0 is the list of languages rather than a text; its single entry is 0x0409, US English.
    if (index == 0)
        return {4, kDescString, 0x09, 0x04};
    const std::string* text = index == 1   ? &options_.manufacturer
                              : index == 2 ? &options_.product
                              : index == 3 ? &options_.serial
                                           : nullptr;
    // Empty means that there is no such string and becomes a stall. A known string with empty text
    // still gives a valid descriptor of 2 bytes.
    if (text == nullptr)
        return {};
    // The length has to fit one byte: 126 characters give 2 + 2 * 126 = 254, while 127 would give
    // 256.
    std::size_t chars = std::min<std::size_t>(text->size(), 126);
    ByteWriter w;
    w.u8(static_cast<std::uint8_t>(2 + 2 * chars)).u8(kDescString);
    // Each byte becomes one UTF-16 unit. The cast to unsigned keeps a byte such as 0xe9 at 0x00e9,
    // where a signed char would extend to 0xffe9.
    for (std::size_t i = 0; i < chars; ++i)
        w.u16le(static_cast<std::uint8_t>((*text)[i]));
    return w.take();
}

// The device descriptor followed directly by every configuration in index order, each one complete
// with its interfaces and endpoints.
std::vector<std::uint8_t> SimulatedUsbDevice::descriptorBlock() const
{
    std::vector<std::uint8_t> block = deviceDescriptor();
    for (unsigned i = 0; i < configurationCount(); ++i) {
        std::vector<std::uint8_t> c = configurationBytes(i);
        block.insert(block.end(), c.begin(), c.end());
    }
    return block;
}

// Decides what an address is at this moment, from the configuration, the function and the
// alternate setting. Endpoint 0 gives None, as control transfers go through handleControl().
SimulatedUsbDevice::EndpointKind SimulatedUsbDevice::endpointKindLocked(std::uint8_t endpoint) const
{
    // Before SET_CONFIGURATION, and again after setting value 0, no endpoint besides endpoint 0
    // exists.
    if (configuration_ == 0)
        return EndpointKind::None;
    if (configuration_ == 2)
        return endpoint == kBulkIn || endpoint == kBulkOut || endpoint == kInterruptIn ? EndpointKind::Interrupt
                                                                                       : EndpointKind::None;
    if (endpoint == kBulkIn || endpoint == kBulkOut)
        return EndpointKind::Bulk;
    if (massStorage())
        return EndpointKind::None;
    if (endpoint == kInterruptIn)
        return EndpointKind::Interrupt;
    // Isochronous endpoints belong to setting 1 of interface 1. The serial port has an interface 1
    // as well, but with the bulk pair in it.
    if ((endpoint == kIsoIn || endpoint == kIsoOut) && alternateLocked(1) == 1 && !serialPort())
        return EndpointKind::Isochronous;
    return EndpointKind::None;
}

UsbTransferResult SimulatedUsbDevice::handleControl(const usbip::SetupPacket& setup,
                                                    std::span<const std::uint8_t> outData)
{
    // Filled under the lock and delivered after it. Only standard requests can end held transfers,
    // by a halt or a new configuration.
    std::vector<Done> done;
    UsbTransferResult r;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++controlRequests_;
        // Bits 5 and 6 give the request type: 0x80 is standard (0), 0xa1 is class (1), 0xc0 is
        // vendor (2).
        switch ((setup.requestType >> 5) & 3) {
        case 0:
            r = standardRequestLocked(setup, outData, done);
            break;
        case 1:
            r = classRequestLocked(setup, outData);
            break;
        case 2:
            r = vendorRequestLocked(setup, outData);
            break;
        default:
            r = stall();
            break;
        }
    }
    deliver(done);
    return r;
}

UsbTransferResult SimulatedUsbDevice::standardRequestLocked(const usbip::SetupPacket& s,
                                                            std::span<const std::uint8_t> out, std::vector<Done>& done)
{
    const std::uint8_t recipient = s.requestType & 0x1f;
    const bool in = (s.requestType & 0x80) != 0;
    switch (s.request) {
    case kGetStatus:
        if (!in)
            return stall();
        if (recipient == 2) {
            std::uint8_t ep = static_cast<std::uint8_t>(s.index);
            // Endpoint 0 passes in either direction, since the mask removes the direction bit. Any
            // other address must exist in the current configuration.
            if ((ep & 0x7f) != 0 && endpointKindLocked(ep) == EndpointKind::None)
                return stall();
            // Two status bytes, of which bit 0 of the first is the halt.
            return inData({static_cast<std::uint8_t>(halted_[ep] ? 1 : 0), 0}, s.length);
        }
        return inData({0, 0}, s.length);
    case kClearFeature:
        return featureLocked(s, false, done);
    case kSetFeature:
        return featureLocked(s, true, done);
    case kSetAddress:
        // USB addresses have 7 bits. The address is only recorded for address() to report; no
        // transfer is routed by it.
        if (s.requestType != 0 || s.value > 127)
            return stall();
        address_ = s.value;
        return outDone(0);
    case kGetDescriptor:
        if (s.requestType != 0x80)
            return stall();
        return getDescriptorLocked(s);
    case kGetConfiguration:
        if (s.requestType != 0x80)
            return stall();
        return inData({configuration_}, s.length);
    case kSetConfiguration:
        // The refusal comes before any change, so after a stall the old configuration and its held
        // transfers are still in place.
        if (s.requestType != 0 || !setConfigurationLocked(s.value, done))
            return stall();
        return outDone(out.size());
    case kGetInterface:
        // Interface 1 exists only in configuration 1 of the loopback and serial functions;
        // elsewhere 0 is the highest number.
        if (s.requestType != 0x81 || configuration_ == 0 || s.index > (configuration_ == 1 && !massStorage() ? 1 : 0))
            return stall();
        return inData({alternateLocked(static_cast<std::uint8_t>(s.index))}, s.length);
    case kSetInterface: {
        if (s.requestType != 0x01 || configuration_ == 0)
            return stall();
        const std::uint16_t alternates = serialPort() ? 0 : 1; // the serial port's data interface has one setting
        // Interface 0 has just setting 0, so selecting it succeeds and needs nothing stored.
        const bool valid = (s.index == 0 && s.value == 0) ||
                           (configuration_ == 1 && !massStorage() && s.index == 1 && s.value <= alternates);
        if (!valid)
            return stall();
        if (s.index == 1) {
            // Selecting a setting also clears the halts of the endpoints that belong to it, even
            // when the same setting is selected again.
            alternate_[1] = static_cast<std::uint8_t>(s.value);
            halted_[kIsoIn] = false;
            halted_[kIsoOut] = false;
        }
        return outDone(0);
    }
    default:
        return stall();
    }
}

UsbTransferResult SimulatedUsbDevice::featureLocked(const usbip::SetupPacket& s, bool set, std::vector<Done>& done)
{
    const std::uint8_t recipient = s.requestType & 0x1f;
    // Feature requests carry no data to the host, so one marked as IN is refused.
    if ((s.requestType & 0x80) != 0)
        return stall();
    if (recipient == 2) {
        std::uint8_t ep = static_cast<std::uint8_t>(s.index);
        // The halt is the one feature an endpoint has here, and endpoint 0 cannot be halted by
        // request.
        if (s.value != kFeatureEndpointHalt || (ep & 0x7f) == 0 || endpointKindLocked(ep) == EndpointKind::None)
            return stall();
        // A halted endpoint accepts no transfers, so those already waiting on it are failed as
        // well. Clearing the halt completes nothing; the host has to submit again.
        halted_[ep] = set;
        if (set)
            failHeldLocked(ep, usbstatus::kStall, done);
        return outDone(0);
    }
    // Device remote wake-up and test mode, interface function suspend.
    return outDone(0);
}

bool SimulatedUsbDevice::setConfigurationLocked(std::uint16_t value, std::vector<Done>& done)
{
    // Value 0 is allowed and leaves the device unconfigured.
    if (value > configurationCount())
        return false;
    // Held transfers end with a shutdown status even when the host sets the configuration that is
    // already active.
    for (const Held& h : held_)
        done.push_back({h.tag, UsbTransferResult{usbstatus::kShutdown, 0, {}}});
    held_.clear();
    configuration_ = static_cast<std::uint8_t>(value);
    // All interfaces return to setting 0 and all halts are gone. Looped-back bytes and queued
    // reports are kept for the new configuration.
    alternate_.clear();
    halted_.clear();
    return true;
}

UsbTransferResult SimulatedUsbDevice::getDescriptorLocked(const usbip::SetupPacket& s) const
{
    // The high byte is the descriptor type and the low byte the index: 0x0302 asks for string 2.
    const std::uint8_t type = static_cast<std::uint8_t>(s.value >> 8);
    const std::uint8_t index = static_cast<std::uint8_t>(s.value);
    switch (type) {
    case kDescDevice:
        return inData(deviceDescriptor(), s.length);
    case kDescConfiguration:
        if (index >= configurationCount())
            return stall();
        return inData(configurationBytes(index), s.length);
    case kDescString: {
        std::vector<std::uint8_t> d = stringDescriptor(index);
        if (d.empty())
            return stall();
        return inData(std::move(d), s.length);
    }
    case kDescQualifier:
        // The qualifier describes the device at its other speed, so a high-speed device alone has
        // one; the stall tells the host that there is none.
        if (options_.speed != High)
            return stall();
        return inData({10, kDescQualifier, 0x00, 0x02,
                       static_cast<std::uint8_t>(serialPort() ? kClassCommunications : 0), 0, 0, 64,
                       static_cast<std::uint8_t>(configurationCount()), 0},
                      s.length);
    case kDescBos:
        if (options_.speed != Super)
            return stall();
        // A 5-byte header and two capabilities of 7 and 10 bytes, which is the total of 22 it
        // states.
        return inData({5,    kDescBos, 22, 0,  2,    7,   kDescCapability, 2, 0x02, 0, 0, 0, 10, kDescCapability, 3, 0,
                       0x0e, 0,        1,  10, 0xff, 0x07},
                      s.length);
    default:
        return stall();
    }
}

// Class requests to the communication interface (0) of the serial port; any
// other class request stalls.
UsbTransferResult SimulatedUsbDevice::classRequestLocked(const usbip::SetupPacket& s, std::span<const std::uint8_t> out)
{
    // The recipient must be an interface, and its number must be 0; both functions with class
    // requests take them there.
    if (configuration_ == 0 || (s.requestType & 0x1f) != 1 || s.index != 0)
        return stall();
    if (massStorage())
        return storageRequestLocked(s);
    if (!serialPort())
        return stall();
    if (s.requestType == 0x21 && s.request == kSetLineCoding) {
        // A wrong size stalls and keeps the previous line coding.
        if (out.size() != kLineCodingBytes)
            return stall();
        lineCoding_.assign(out.begin(), out.end());
        return outDone(out.size());
    }
    if (s.requestType == 0xa1 && s.request == kGetLineCoding)
        return inData(lineCoding_, s.length);
    if (s.requestType == 0x21 && s.request == kSetControlLineState) {
        // Stored as received, for controlLineState() to report; no data flow depends on it.
        controlLineState_ = s.value;
        return outDone(0);
    }
    if (s.requestType == 0x21 && s.request == kSendBreak)
        return outDone(0);
    return stall();
}

UsbTransferResult SimulatedUsbDevice::storageRequestLocked(const usbip::SetupPacket& s)
{
    // One logical unit: the highest number is 0.
    if (s.requestType == 0xa1 && s.request == kGetMaxLun && s.value == 0)
        return inData({0}, s.length);
    if (s.requestType == 0x21 && s.request == kBulkOnlyReset && s.value == 0 && s.length == 0) {
        // Drops the command in progress and its queued replies. The halts stay, as the host clears
        // them with separate CLEAR_FEATURE requests.
        storage_->reset();
        return outDone(0);
    }
    return stall();
}

// Passes one bulk OUT transfer to the transport and then hands the replies it caused to waiting IN
// transfers.
UsbTransferResult SimulatedUsbDevice::storageOutLocked(std::span<const std::uint8_t> out, std::vector<Done>& done)
{
    storage_->receive(out);
    // This also holds when the host cleared the halts without the class reset: the transport
    // ignores the bytes, still wants its reset, and both endpoints halt again.
    if (storage_->wantsReset()) {
        // Both bulk endpoints stay halted until the host resets the device and clears them.
        halted_[kBulkIn] = true;
        halted_[kBulkOut] = true;
        // An IN transfer submitted ahead of its answer would otherwise wait for a reply that the
        // refused command will not produce.
        failHeldLocked(kBulkIn, usbstatus::kStall, done);
        return stall();
    }
    // One command can finish two waiting transfers, the first with its data and the second with
    // its status.
    completeHeldLocked(done);
    return outDone(out.size());
}

UsbTransferResult SimulatedUsbDevice::vendorRequestLocked(const usbip::SetupPacket& s,
                                                          std::span<const std::uint8_t> out)
{
    if (s.requestType == 0x40 && s.request == kVendorStore) {
        // Too much data stalls and leaves the stored bytes as they were; otherwise the new data
        // replaces them, and an empty request clears them.
        if (out.size() > kVendorDataLimit)
            return stall();
        vendorData_.assign(out.begin(), out.end());
        return outDone(out.size());
    }
    if (s.requestType == 0xc0 && s.request == kVendorFetch)
        return inData(vendorData_, s.length);
    if (s.requestType == 0xc0 && s.request == kVendorPattern) {
        // Byte i holds i modulo 256, so byte 255 is 0xff and byte 256 is 0 again. The host's
        // length alone decides the size.
        std::vector<std::uint8_t> d(s.length);
        for (std::size_t i = 0; i < d.size(); ++i)
            d[i] = static_cast<std::uint8_t>(i);
        return inData(std::move(d), s.length);
    }
    return stall();
}

void SimulatedUsbDevice::setCompletionHandler(Completion handler)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces the handler for later deliveries. One that has already copied the old handler in
    // deliver() still calls it.
    handler_ = std::move(handler);
}

// Returns the result when the transfer ends at once. nullopt means that it is held: its result
// reaches the completion handler later under the same tag, unless cancel() removes it first.
std::optional<UsbTransferResult> SimulatedUsbDevice::submit(std::uint64_t tag, std::uint8_t endpoint,
                                                            std::span<const std::uint8_t> outData,
                                                            std::uint32_t inLength)
{
    std::vector<Done> done;
    std::optional<UsbTransferResult> result;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        EndpointKind kind = endpointKindLocked(endpoint);
        // Isochronous endpoints stall here because their packets go through submitIso().
        if (kind == EndpointKind::None || kind == EndpointKind::Isochronous || halted_[endpoint]) {
            result = stall();
        } else if ((endpoint & 0x80) == 0 && storage_) {
            result = storageOutLocked(outData, done);
        } else if ((endpoint & 0x80) == 0) {
            // Serial port and loopback share this buffer. The bytes are appended first, so that
            // waiting IN transfers can take them in the same call.
            loopback_.insert(loopback_.end(), outData.begin(), outData.end());
            result = outDone(outData.size());
            completeHeldLocked(done);
        } else if (inLength == 0) {
            // A request for no bytes succeeds at once and takes neither data nor a report from the
            // queues.
            result = UsbTransferResult{};
        } else {
            // The new transfer joins at the end and is then treated like the waiting ones, so
            // earlier transfers on the same endpoint keep their turn.
            held_.push_back({tag, endpoint, inLength});
            completeHeldLocked(done);
            heldChanged_.notify_all();
            // A transfer that found its data at once is answered directly.
            auto it = std::find_if(done.begin(), done.end(), [tag](const Done& d) { return d.tag == tag; });
            if (it != done.end()) {
                // Taken out of the list so that the caller gets the result once, from the return
                // value and not also from the handler.
                result = std::move(it->result);
                done.erase(it);
            }
        }
    }
    deliver(done);
    return result;
}

// Goes through the held transfers from oldest to newest and completes those whose endpoint has
// data. It has to run after each arrival of data; that way no transfer keeps waiting while its
// data lies in a queue.
void SimulatedUsbDevice::completeHeldLocked(std::vector<Done>& done)
{
    for (auto it = held_.begin(); it != held_.end();) {
        UsbTransferResult r;
        std::optional<std::vector<std::uint8_t>> reply;
        // takeReply() is reached only for the disk's bulk IN endpoint. An empty reply still counts
        // as one and completes the transfer with 0 bytes.
        if (it->endpoint == kBulkIn && storage_ && (reply = storage_->takeReply(it->inLength))) {
            r.data = std::move(*reply);
        } else if (it->endpoint == kBulkIn && !loopback_.empty()) {
            // Loopback is a byte stream without the boundaries of the OUT transfers: with 100
            // bytes stored, two held transfers of 64 get 64 and 36.
            std::size_t n = std::min<std::size_t>(it->inLength, loopback_.size());
            r.data.assign(loopback_.begin(), loopback_.begin() + static_cast<std::ptrdiff_t>(n));
            loopback_.erase(loopback_.begin(), loopback_.begin() + static_cast<std::ptrdiff_t>(n));
        } else if (it->endpoint == kInterruptIn && !reports_.empty()) {
            r.data = std::move(reports_.front());
            reports_.pop_front();
            // One report serves one transfer. A 20-byte report for a 16-byte transfer delivers 16
            // bytes with an overflow status, and the other 4 are lost.
            if (r.data.size() > it->inLength) {
                r.data.resize(it->inLength);
                r.status = usbstatus::kOverflow;
            }
        } else {
            ++it;
            continue;
        }
        r.actualLength = static_cast<std::uint32_t>(r.data.size());
        done.push_back({it->tag, std::move(r)});
        // erase() returns the next element, so the loop advances only on the branches that keep a
        // transfer.
        it = held_.erase(it);
    }
}

// Ends every held transfer of one endpoint with the given status and no data; those of other
// endpoints keep their places.
void SimulatedUsbDevice::failHeldLocked(std::uint8_t endpoint, std::int32_t status, std::vector<Done>& done)
{
    for (auto it = held_.begin(); it != held_.end();) {
        if (it->endpoint != endpoint) {
            ++it;
            continue;
        }
        done.push_back({it->tag, UsbTransferResult{status, 0, {}}});
        it = held_.erase(it);
    }
}

// Must be called without mutex_, which it takes itself to copy the handler. The calls then run
// unlocked, so a handler may submit or cancel transfers on this device.
void SimulatedUsbDevice::deliver(std::vector<Done>& done)
{
    if (done.empty())
        return;
    Completion handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        handler = handler_;
    }
    // Without a handler the results are dropped; the transfers have already left held_.
    if (!handler)
        return;
    for (const Done& d : done)
        handler(d.tag, d.result);
}

// Handles one isochronous transfer completely in the call; nothing is held. packetLengths gives
// the size of each packet's slot, and the result has one entry per packet in the same order.
UsbIsoResult SimulatedUsbDevice::submitIso(std::uint8_t endpoint, std::span<const std::uint32_t> packetLengths,
                                           std::span<const std::uint8_t> outData, std::uint32_t startFrame)
{
    std::lock_guard<std::mutex> lock(mutex_);
    UsbIsoResult r;
    r.startFrame = startFrame;
    r.packets.resize(packetLengths.size());
    // 64 bits wide, so that many large packet lengths cannot wrap to a small sum and pass the
    // limit.
    std::uint64_t total = 0;
    for (std::uint32_t l : packetLengths)
        total += l;
    const bool usable = endpointKindLocked(endpoint) == EndpointKind::Isochronous && !halted_[endpoint];
    if (!usable || total > kIsoTransferLimit) {
        // An endpoint that is missing or halted stalls, a transfer that is too large overflows.
        // Each packet gets the same status and counts as an error.
        r.status = usable ? usbstatus::kOverflow : usbstatus::kStall;
        for (UsbIsoPacketResult& p : r.packets)
            p.status = r.status;
        r.errorCount = static_cast<std::uint32_t>(r.packets.size());
        return r;
    }
    std::size_t offset = 0;
    // In echo mode the IN data comes from earlier OUT packets instead of the counter pattern.
    if ((endpoint & 0x80) && options_.isoEcho) {
        isoEchoInLocked(packetLengths, r);
        return r;
    }
    if (endpoint & 0x80) {
        // Zeros fill whatever part of a slot its packet does not use.
        r.data.assign(static_cast<std::size_t>(total), 0);
        for (std::size_t i = 0; i < packetLengths.size(); ++i) {
            // The configured lengths are used in turn and continue across calls: with {60, 0,
            // 100}, a transfer of two packets gets 60 and 0, and the next one starts at 100.
            std::uint32_t want =
                isoInLengths_.empty() ? kIsoMaxPacket : isoInLengths_[isoInTurn_++ % isoInLengths_.size()];
            std::uint32_t actual = std::min(want, packetLengths[i]);
            // All bytes of a packet have the same value, and the value moves on with each packet,
            // so a receiver can tell lost or reordered packets.
            std::fill_n(r.data.begin() + static_cast<std::ptrdiff_t>(offset), actual, isoCounter_++);
            r.packets[i].actualLength = actual;
            // Moves by the slot, not by the bytes sent: slots of 100 put the second packet at
            // offset 100 even when the first has 60 bytes.
            offset += packetLengths[i];
        }
        return r;
    }
    for (std::size_t i = 0; i < packetLengths.size(); ++i) {
        // Missing data shortens packets rather than failing them: slots of 100 and 100 with 150
        // bytes take 100 and 50, and later packets take 0.
        std::size_t take =
            std::min<std::size_t>(packetLengths[i], outData.size() > offset ? outData.size() - offset : 0);
        const auto from = outData.begin() + static_cast<std::ptrdiff_t>(offset);
        isoOut_.insert(isoOut_.end(), from, from + static_cast<std::ptrdiff_t>(take));
        if (options_.isoEcho) {
            // At the limit the oldest packet makes room, which bounds the memory used when the
            // host sends without reading back.
            if (isoEcho_.size() == kIsoEchoPacketLimit)
                isoEcho_.pop_front();
            isoEcho_.emplace_back(from, from + static_cast<std::ptrdiff_t>(take));
        }
        r.packets[i].actualLength = static_cast<std::uint32_t>(take);
        // OUT data is packed without gaps, so the offset follows the bytes taken.
        offset += take;
    }
    return r;
}

// Each in packet is the oldest out packet not yet sent back, at the start of its slot.
void SimulatedUsbDevice::isoEchoInLocked(std::span<const std::uint32_t> packetLengths, UsbIsoResult& r)
{
    std::uint64_t total = 0;
    for (std::uint32_t l : packetLengths)
        total += l;
    r.data.assign(static_cast<std::size_t>(total), 0);
    std::size_t offset = 0;
    for (std::size_t i = 0; i < packetLengths.size(); ++i) {
        // With nothing left to echo, the packet keeps its initial result and its slot stays zero.
        if (!isoEcho_.empty()) {
            const std::vector<std::uint8_t>& packet = isoEcho_.front();
            // A packet longer than its slot is cut, and the remainder is not sent later.
            const std::size_t actual = std::min<std::size_t>(packet.size(), packetLengths[i]);
            std::copy_n(packet.begin(), actual, r.data.begin() + static_cast<std::ptrdiff_t>(offset));
            r.packets[i].actualLength = static_cast<std::uint32_t>(actual);
            // Comes last, since packet refers to the element being removed.
            isoEcho_.pop_front();
        }
        offset += packetLengths[i];
    }
}

// True means that the transfer was still waiting and its handler call will not come. False means
// that the tag is unknown or its transfer has already finished, possibly with the handler call
// still under way.
bool SimulatedUsbDevice::cancel(std::uint64_t tag)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(held_.begin(), held_.end(), [tag](const Held& h) { return h.tag == tag; });
    if (it == held_.end())
        return false;
    held_.erase(it);
    return true;
}

// Gives the report to the oldest transfer waiting on the interrupt endpoint, or keeps it in order
// for a later one.
void SimulatedUsbDevice::queueInterruptReport(std::vector<std::uint8_t> report)
{
    std::vector<Done> done;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        reports_.push_back(std::move(report));
        completeHeldLocked(done);
    }
    deliver(done);
}

// Halts the endpoint from the device's side, with the same effect as SET_FEATURE. It lasts until
// the host clears the halt or sets a configuration; for the isochronous pair, selecting a setting
// of interface 1 ends it too.
void SimulatedUsbDevice::stallEndpoint(std::uint8_t endpoint)
{
    std::vector<Done> done;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        halted_[endpoint] = true;
        failHeldLocked(endpoint, usbstatus::kStall, done);
    }
    deliver(done);
}

bool SimulatedUsbDevice::halted(std::uint8_t endpoint) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // An endpoint without an entry has not been halted; find() leaves the map unchanged in this
    // const method.
    auto it = halted_.find(endpoint);
    return it != halted_.end() && it->second;
}

void SimulatedUsbDevice::setIsoInActualLengths(std::vector<std::uint32_t> lengths)
{
    std::lock_guard<std::mutex> lock(mutex_);
    isoInLengths_ = std::move(lengths);
    // A new list starts from its first length. An empty list brings back full packets of
    // kIsoMaxPacket bytes, cut to their slots.
    isoInTurn_ = 0;
}

std::uint8_t SimulatedUsbDevice::configuration() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return configuration_;
}

std::uint8_t SimulatedUsbDevice::alternateSetting(std::uint8_t interface) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return alternateLocked(interface);
}

// An interface without an entry is in setting 0, the state after each SET_CONFIGURATION.
std::uint8_t SimulatedUsbDevice::alternateLocked(std::uint8_t interface) const
{
    auto it = alternate_.find(interface);
    return it == alternate_.end() ? 0 : it->second;
}

std::uint16_t SimulatedUsbDevice::address() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return address_;
}

std::size_t SimulatedUsbDevice::heldTransfers() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return held_.size();
}

// Lets a test wait until the host's IN transfers have arrived. It returns at once when exactly n
// are already held, and false when the count differs from n at the timeout.
bool SimulatedUsbDevice::waitForHeldTransfers(std::size_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return heldChanged_.wait_for(lock, timeout, [&] { return held_.size() == n; });
}

// A copy of all OUT bytes in order of arrival, without the packet boundaries.
std::vector<std::uint8_t> SimulatedUsbDevice::isoOutReceived() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return isoOut_;
}

// Includes the requests that ended in a stall.
std::size_t SimulatedUsbDevice::controlRequestsSeen() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return controlRequests_;
}

std::vector<std::uint8_t> SimulatedUsbDevice::lineCoding() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lineCoding_;
}

std::uint16_t SimulatedUsbDevice::controlLineState() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return controlLineState_;
}

// Copies the disk under the lock, so no write is seen half done; empty when the function has no
// disk.
std::vector<std::uint8_t> SimulatedUsbDevice::diskContents() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return storage_ ? storage_->disk().contents() : std::vector<std::uint8_t>();
}

std::map<std::uint8_t, std::size_t> SimulatedUsbDevice::scsiCommandsSeen() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return storage_ ? storage_->disk().commandsSeen() : std::map<std::uint8_t, std::size_t>();
}
