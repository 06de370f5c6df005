#pragma once
// The usbip protocol spoken with the kernel's virtual host controller on a
// device's stream socket: 48-byte headers (a common part and one body per
// command) and 16-byte isochronous packet descriptors, every integer
// big-endian on the wire. Wire messages are plain structs filled field by
// field through ByteReader and written through ByteWriter; never cast onto
// received bytes. Stateless functions, callable from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

class ByteReader;
class ByteWriter;

namespace usbip {

// Commands of the common header.
inline constexpr std::uint32_t CMD_SUBMIT = 1;
inline constexpr std::uint32_t CMD_UNLINK = 2;
inline constexpr std::uint32_t RET_SUBMIT = 3;
inline constexpr std::uint32_t RET_UNLINK = 4;

inline constexpr std::uint32_t DIR_OUT = 0;
inline constexpr std::uint32_t DIR_IN = 1;

inline constexpr std::size_t kHeaderSize = 48;
inline constexpr std::size_t kIsoDescriptorSize = 16;
inline constexpr std::uint32_t kMaxEndpointNumber = 15;

// Bounds on what a request may announce before anything is allocated for it.
// A transfer must still fit one server frame (52,428,800 bytes) with its
// message header and descriptors; 1024 packets is far beyond what the USB
// core queues in one isochronous request.
inline constexpr std::uint32_t kMaxTransferBufferLength = 48u * 1024u * 1024u;
inline constexpr std::uint32_t kMaxIsoPackets = 1024;
// The published protocol lets a non-isochronous request carry this packet
// count instead of 0; it means no packets.
inline constexpr std::uint32_t kNoIsoPackets = 0xffffffff;

// URB transfer flags the kernel puts into CMD_SUBMIT.
inline constexpr std::uint32_t URB_SHORT_NOT_OK = 0x0001;
inline constexpr std::uint32_t URB_ISO_ASAP = 0x0002;
inline constexpr std::uint32_t URB_ZERO_PACKET = 0x0040;
inline constexpr std::uint32_t URB_DIR_IN = 0x0200;

// Status the kernel expects in RET_UNLINK for a request that was cancelled.
inline constexpr std::int32_t kUnlinkedStatus = -104; // -ECONNRESET

struct HeaderBasic {
    std::uint32_t command = 0;
    std::uint32_t seqnum = 0;
    std::uint32_t devid = 0;
    std::uint32_t direction = 0;
    std::uint32_t ep = 0;
};

struct CmdSubmit {
    std::uint32_t transferFlags = 0;
    std::uint32_t transferBufferLength = 0;
    std::int32_t startFrame = 0;
    std::uint32_t numberOfPackets = 0;
    std::int32_t interval = 0;
    std::array<std::uint8_t, 8> setup{}; // USB setup packet, wire (little-endian) order
};

struct RetSubmit {
    std::int32_t status = 0;
    std::uint32_t actualLength = 0;
    std::int32_t startFrame = 0;
    std::uint32_t numberOfPackets = 0;
    std::uint32_t errorCount = 0;
};

struct CmdUnlink {
    std::uint32_t seqnum = 0; // the request to cancel
};

struct RetUnlink {
    std::int32_t status = 0;
};

// One 48-byte header. Only the body that base.command names is meaningful;
// the others stay zero.
struct Header {
    HeaderBasic base;
    CmdSubmit cmdSubmit;
    RetSubmit retSubmit;
    CmdUnlink cmdUnlink;
    RetUnlink retUnlink;
};

struct IsoPacketDescriptor {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    std::uint32_t actualLength = 0;
    std::int32_t status = 0;
};

// The 8-byte USB setup packet in host order.
struct SetupPacket {
    std::uint8_t requestType = 0;
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    std::uint16_t index = 0;
    std::uint16_t length = 0;

    static SetupPacket fromBytes(const std::array<std::uint8_t, 8>& bytes);
    std::array<std::uint8_t, 8> toBytes() const;
};

// Reads one header (exactly kHeaderSize bytes). The body of an unknown
// command is skipped and left zero, so the caller can report the command.
// False only when fewer than kHeaderSize bytes remain.
bool parseHeader(ByteReader& in, Header& out);
bool parseIsoDescriptor(ByteReader& in, IsoPacketDescriptor& out);

struct RequestLimits {
    std::uint32_t maxTransferBufferLength = kMaxTransferBufferLength;
    std::uint32_t maxIsoPackets = kMaxIsoPackets;
};

// Checks a request header that came from the kernel before anything it
// announces is read or allocated: CMD_SUBMIT needs a direction of 0 or 1, an
// endpoint number up to 15, a buffer length and a packet count within the
// limits (kNoIsoPackets counts as none). Empty when sound, else the
// reason. Other commands pass.
std::string checkRequest(const Header& header, const RequestLimits& limits = {});

// A request's isochronous descriptor must lie inside its transfer buffer.
std::string checkIsoDescriptor(const IsoPacketDescriptor& d, std::uint32_t transferBufferLength);

// Bytes that follow a sound CMD_SUBMIT header on the stream: its out data,
// then its packet descriptors. Both 0 for other commands.
std::size_t requestDataLength(const Header& header);
std::size_t requestDescriptorLength(const Header& header);

// Writes the 48 header bytes for base.command (the matching body, padding
// zero). An unknown command gets a zero body.
void writeHeader(ByteWriter& out, const Header& header);
void writeIsoDescriptor(ByteWriter& out, const IsoPacketDescriptor& d);

} // namespace usbip
