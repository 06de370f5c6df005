#pragma once
// Turns a server's answer to a forwarded request into the USBIP_RET_SUBMIT
// the kernel waits for, and builds the replies the bridge gives on its own
// (SET_ADDRESS, USBIP_RET_UNLINK, refusals).
//
// Whatever the answer says, a reply is one the kernel takes: the kernel
// drops a device whose reply reports more bytes than the request's buffer,
// whose packet count differs from the request's, or whose packet actual
// lengths do not add up to the reported length. So the reply's shape comes
// from the pending request: the length reported never exceeds the buffer
// (more is cut and reported as an overflow), never exceeds the data the
// answer carries, equals the data written, and an isochronous reply carries
// exactly the request's packets. Nothing is read past the answer's payload.
// A negative result is a status alone: the answer does not say how many
// bytes moved, so bytes a server sends after it are not passed on.
// Stateless; any thread.

#include "driver/PendingRequestTable.h"
#include "driver/UsbipProtocol.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct ProtocolMessage;

struct UsbipReply {
    enum class Kind { ClearHalt, Transfer, Isochronous, Refusal };

    Kind kind = Kind::Transfer;
    usbip::Header header;                 // RET_SUBMIT (or RET_UNLINK) with every field set
    std::span<const std::uint8_t> inData; // bulk, interrupt, control: a view into the answer
    std::vector<std::uint8_t> tail;       // isochronous: in data back to back, then the descriptors
    // A SET_CONFIGURATION the device accepted: the new configuration value.
    std::optional<std::uint16_t> newConfiguration;

    // The 48 header bytes as they go on the socket.
    std::array<std::uint8_t, usbip::kHeaderSize> headerBytes() const;
    // Bytes after the header.
    std::size_t bodySize() const { return inData.size() + tail.size(); }
};

class UsbipReplyBuilder {
public:
    static constexpr std::int32_t kOverflowStatus = -75; // -EOVERFLOW
    static constexpr std::int32_t kProtocolStatus = -71; // -EPROTO
    static constexpr std::int32_t kInvalidStatus = -22;  // -EINVAL
    static constexpr std::int32_t kNoMemoryStatus = -12; // -ENOMEM

    enum class Outcome {
        Reply,      // out holds the reply
        Unexpected, // the answer's type answers no usbip request: nothing is written
    };

    // The reply to an answer (MSG_CLEAR_HALT_ACK, MSG_BULK_INT_TRANSFER_ACK,
    // MSG_CTRL_TRANSFER_ACK, MSG_ISO_TRANSFER_ACK). An answer whose kind
    // does not fit the request (isochronous for a plain request or the
    // reverse) becomes a refusal; problem (when given) says why.
    static Outcome build(const PendingRequest& request, const ProtocolMessage& answer, UsbipReply& out,
                         std::string* problem = nullptr);

    static void clearHaltAck(const PendingRequest& request, std::span<const std::uint8_t> payload, UsbipReply& out);
    static void bulkIntCtlAck(const PendingRequest& request, std::uint8_t type, std::span<const std::uint8_t> payload,
                              UsbipReply& out);
    static void isoAck(const PendingRequest& request, std::span<const std::uint8_t> payload, UsbipReply& out);
    // A reply that fails the request with the status and moves no data; an
    // isochronous request gets its packets back with nothing in them.
    static void refusal(const PendingRequest& request, std::int32_t status, UsbipReply& out);

    // The bridge's own answer to SET_ADDRESS: the sequence number, status 0,
    // every other field 0.
    static UsbipReply setAddressReply(std::uint32_t seqnum);
    // USBIP_RET_UNLINK for an unlink command.
    static UsbipReply unlinkReply(std::uint32_t seqnum, std::uint32_t devid, std::uint32_t direction, std::uint32_t ep,
                                  std::int32_t status);

    // bmRequestType 0, bRequest 9, wIndex 0, wLength 0.
    static bool isSetConfiguration(const std::array<std::uint8_t, 8>& setup);
};
