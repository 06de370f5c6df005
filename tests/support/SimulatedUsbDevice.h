#pragma once
// A USB device model for tests, independent of any transport: descriptors
// (device, qualifier, BOS, configurations with interfaces and endpoints,
// strings), the standard control requests, two vendor requests, a bulk
// loopback pair (what goes out on 0x02 comes back on 0x81; IN reads are
// held until there is data), an interrupt IN endpoint 0x83 fed by the test,
// and isochronous endpoints 0x84 (in) and 0x05 (out) on interface 1,
// alternate setting 1. Endpoints can be halted and cleared.
// As a CDC-ACM serial port (Function::SerialPort) the same endpoints make a
// communication interface (0, notifications on 0x83) and a data interface
// (1, the bulk pair), with the ACM class requests SET/GET_LINE_CODING,
// SET_CONTROL_LINE_STATE and SEND_BREAK; the class driver of a real kernel
// binds to it and what it writes to the tty reads back.
// As a USB stick (Function::MassStorage) the bulk pair is one mass-storage
// interface (SCSI, bulk-only transport) over a RAM disk, with the class
// requests GET MAX LUN and the bulk-only reset.
// With isoEcho, isochronous in packets give back the out packets received
// earlier, one for one with their lengths (empty ones too); with no out
// packet left, an in packet is empty.
// A host (the usbip responder of a test, the fake server) calls
// handleControl / submit / submitIso / cancel; transfers that are held
// complete later through the completion handler.
// Every method may be called from any thread. The completion handler runs
// on the thread whose call completed the transfer, outside the device lock,
// so it may call the device again.

#include "driver/UsbipProtocol.h"
#include "support/SimulatedBulkOnlyTransport.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

// Completion status values, as the Linux USB core reports them.
namespace usbstatus {
inline constexpr std::int32_t kOk = 0;
inline constexpr std::int32_t kStall = -32;      // -EPIPE
inline constexpr std::int32_t kOverflow = -75;   // -EOVERFLOW
inline constexpr std::int32_t kCancelled = -104; // -ECONNRESET
inline constexpr std::int32_t kShutdown = -108;  // -ESHUTDOWN
} // namespace usbstatus

struct UsbTransferResult {
    std::int32_t status = usbstatus::kOk;
    std::uint32_t actualLength = 0; // bytes moved, in either direction
    std::vector<std::uint8_t> data; // in data, actualLength bytes
};

struct UsbIsoPacketResult {
    std::uint32_t actualLength = 0;
    std::int32_t status = usbstatus::kOk;
};

struct UsbIsoResult {
    std::int32_t status = usbstatus::kOk;
    std::uint32_t startFrame = 0;
    std::uint32_t errorCount = 0;
    std::vector<UsbIsoPacketResult> packets;
    // In data, packets lie back to back at their full lengths; each carries
    // actualLength valid bytes, zero-filled after them.
    std::vector<std::uint8_t> data;
};

class SimulatedUsbDevice {
public:
    // Device speed as the wire protocol numbers it: 0 low, 1 full, 2 high, 3 SuperSpeed.
    enum Speed : std::uint8_t { Low = 0, Full = 1, High = 2, Super = 3 };

    static constexpr std::uint8_t kBulkIn = 0x81;
    static constexpr std::uint8_t kBulkOut = 0x02;
    static constexpr std::uint8_t kInterruptIn = 0x83;
    static constexpr std::uint8_t kIsoIn = 0x84;
    static constexpr std::uint8_t kIsoOut = 0x05;
    static constexpr std::uint16_t kIsoMaxPacket = 192;
    // Vendor requests: kVendorStore (out) keeps its data, kVendorFetch (in)
    // returns it; kVendorPattern (in) returns wLength counting bytes.
    static constexpr std::uint8_t kVendorStore = 0x01;
    static constexpr std::uint8_t kVendorFetch = 0x01;
    static constexpr std::uint8_t kVendorPattern = 0x02;

    enum class Function : std::uint8_t { Loopback, SerialPort, MassStorage };

    // CDC-ACM class requests of the serial port function.
    static constexpr std::uint8_t kSetLineCoding = 0x20;
    static constexpr std::uint8_t kGetLineCoding = 0x21;
    static constexpr std::uint8_t kSetControlLineState = 0x22;
    static constexpr std::uint8_t kSendBreak = 0x23;
    // Class requests of the mass-storage function.
    static constexpr std::uint8_t kGetMaxLun = 0xfe;
    static constexpr std::uint8_t kBulkOnlyReset = 0xff;

    struct Options {
        std::uint16_t vendorId = 0x1209;
        std::uint16_t productId = 0xbc01;
        std::uint16_t bcdDevice = 0x0102;
        Speed speed = High;
        std::string manufacturer = "Brindlecove Test";
        std::string product = "Loopback Gadget";
        std::string serial = "BC-0001";
        // Adds configuration 2, in which 0x81 and 0x02 are interrupt
        // endpoints and there is no isochronous interface.
        bool secondConfiguration = false;
        // SerialPort: one configuration, no isochronous interface, and
        // secondConfiguration does not apply.
        Function function = Function::Loopback;
        // MassStorage: the RAM disk's first bytes (rounded up to whole blocks).
        std::vector<std::uint8_t> disk;
        bool isoEcho = false;
    };

    using Completion = std::function<void(std::uint64_t tag, const UsbTransferResult& result)>;

    SimulatedUsbDevice();
    explicit SimulatedUsbDevice(Options options);

    std::vector<std::uint8_t> deviceDescriptor() const;
    unsigned configurationCount() const;
    // The whole configuration with its interfaces and endpoints; index from 0.
    std::vector<std::uint8_t> configurationDescriptor(unsigned index) const;
    // Index 0 lists the languages; empty for an unknown index.
    std::vector<std::uint8_t> stringDescriptor(std::uint8_t index) const;
    // The descriptor block a server sends with a bind acknowledgement: the
    // device descriptor, then every configuration back to back.
    std::vector<std::uint8_t> descriptorBlock() const;
    const Options& options() const { return options_; }

    // One control transfer on endpoint 0. For device-to-host requests the
    // data is at most wLength bytes; unsupported requests stall.
    UsbTransferResult handleControl(const usbip::SetupPacket& setup, std::span<const std::uint8_t> outData);

    void setCompletionHandler(Completion handler);
    // A bulk or interrupt transfer on endpoint (direction bit included).
    // Out endpoints take outData; in endpoints return at most inLength bytes.
    // Empty when the transfer is held; it then completes through the
    // completion handler with the same tag, unless cancelled first.
    std::optional<UsbTransferResult> submit(std::uint64_t tag, std::uint8_t endpoint,
                                            std::span<const std::uint8_t> outData, std::uint32_t inLength);
    // One isochronous transfer; never held. packetLengths gives each packet's
    // slot; out data holds the slots one after the other.
    UsbIsoResult submitIso(std::uint8_t endpoint, std::span<const std::uint32_t> packetLengths,
                           std::span<const std::uint8_t> outData, std::uint32_t startFrame);
    // Removes a held transfer; false when it is not held (done or unknown).
    bool cancel(std::uint64_t tag);

    // Test controls.
    void queueInterruptReport(std::vector<std::uint8_t> report);
    // Halts an endpoint; its held transfers complete with a stall.
    void stallEndpoint(std::uint8_t endpoint);
    bool halted(std::uint8_t endpoint) const;
    // Actual lengths of isochronous in packets, used in turn (each cut to its slot).
    void setIsoInActualLengths(std::vector<std::uint32_t> lengths);
    std::uint8_t configuration() const;
    std::uint8_t alternateSetting(std::uint8_t interface) const;
    std::uint16_t address() const;
    std::size_t heldTransfers() const;
    // Waits until exactly n transfers are held, checked each time one is
    // held; false when the time passes first.
    bool waitForHeldTransfers(std::size_t n, std::chrono::milliseconds timeout) const;
    std::vector<std::uint8_t> isoOutReceived() const;
    std::size_t controlRequestsSeen() const;
    // Serial port function: the 7 bytes of the last SET_LINE_CODING (115200
    // baud, 8N1 until then) and the last SET_CONTROL_LINE_STATE value.
    std::vector<std::uint8_t> lineCoding() const;
    std::uint16_t controlLineState() const;
    // Mass-storage function: the RAM disk as it is now, and how often each
    // SCSI operation code arrived.
    std::vector<std::uint8_t> diskContents() const;
    std::map<std::uint8_t, std::size_t> scsiCommandsSeen() const;

private:
    struct Held {
        std::uint64_t tag;
        std::uint8_t endpoint;
        std::uint32_t inLength;
    };
    struct Done {
        std::uint64_t tag;
        UsbTransferResult result;
    };
    enum class EndpointKind { None, Bulk, Interrupt, Isochronous };

    EndpointKind endpointKindLocked(std::uint8_t endpoint) const;
    std::uint8_t alternateLocked(std::uint8_t interface) const;
    UsbTransferResult standardRequestLocked(const usbip::SetupPacket& s, std::span<const std::uint8_t> out,
                                            std::vector<Done>& done);
    UsbTransferResult classRequestLocked(const usbip::SetupPacket& s, std::span<const std::uint8_t> out);
    std::vector<std::uint8_t> serialConfigurationBytes() const;
    std::vector<std::uint8_t> storageConfigurationBytes() const;
    bool serialPort() const { return options_.function == Function::SerialPort; }
    bool massStorage() const { return options_.function == Function::MassStorage; }
    UsbTransferResult storageRequestLocked(const usbip::SetupPacket& s);
    UsbTransferResult storageOutLocked(std::span<const std::uint8_t> out, std::vector<Done>& done);
    void isoEchoInLocked(std::span<const std::uint32_t> packetLengths, UsbIsoResult& r);
    UsbTransferResult vendorRequestLocked(const usbip::SetupPacket& s, std::span<const std::uint8_t> out);
    UsbTransferResult getDescriptorLocked(const usbip::SetupPacket& s) const;
    UsbTransferResult featureLocked(const usbip::SetupPacket& s, bool set, std::vector<Done>& done);
    bool setConfigurationLocked(std::uint16_t value, std::vector<Done>& done);
    void completeHeldLocked(std::vector<Done>& done);
    void failHeldLocked(std::uint8_t endpoint, std::int32_t status, std::vector<Done>& done);
    void deliver(std::vector<Done>& done);
    std::vector<std::uint8_t> configurationBytes(unsigned index) const;

    const Options options_;
    mutable std::mutex mutex_;
    mutable std::condition_variable heldChanged_; // a transfer was held
    Completion handler_;
    std::uint16_t address_ = 0;
    std::uint8_t configuration_ = 0;
    std::map<std::uint8_t, std::uint8_t> alternate_; // interface -> setting
    std::map<std::uint8_t, bool> halted_;
    std::deque<std::uint8_t> loopback_;
    std::deque<std::vector<std::uint8_t>> reports_;
    std::deque<Held> held_;
    std::vector<std::uint8_t> vendorData_;
    std::vector<std::uint32_t> isoInLengths_;
    std::size_t isoInTurn_ = 0;
    std::uint8_t isoCounter_ = 0;
    std::vector<std::uint8_t> isoOut_;
    std::size_t controlRequests_ = 0;
    std::vector<std::uint8_t> lineCoding_{0x00, 0xc2, 0x01, 0x00, 0x00, 0x00, 0x08};
    std::uint16_t controlLineState_ = 0;
    std::unique_ptr<SimulatedBulkOnlyTransport> storage_;
    std::deque<std::vector<std::uint8_t>> isoEcho_; // out packets not yet sent back
};
