#include "driver/WireRequestBuilder.h"

#include "base/ByteWriter.h"
#include "connection/MessageTypes.h"
#include "connection/ProtocolMessage.h"

namespace {

// Sizes of the fields written before the data. Control: 4 (zero) + 4 (flags) + 8 (setup). Bulk: 4
// (endpoint) + 1 (flags) + 4 (pipe type) + 4 (length). Isochronous: 4 + 1 + 4 + 4 + 4, then three
// 32-bit values for each packet.
constexpr std::size_t kCtrlFixed = 16;
constexpr std::size_t kBulkFixed = 13;
constexpr std::size_t kIsoFixed = 17;
constexpr std::size_t kIsoPacket = 12;

// A block with the header fields every request shares and room for the
// fixed part and the data; null when it would exceed the message limit.
MessagePtr request(std::uint8_t type, std::uint32_t timeout, std::uint32_t seqnum, std::uint32_t address,
                   std::size_t payloadLength)
{
    if (payloadLength > ProtocolMessage::kMaxPayloadLength)
        return nullptr;
    ProtocolMessage::Header h;
    h.type = type;
    h.timeout = timeout;
    h.requestId = seqnum;
    h.address = address;
    h.payloadLength = static_cast<std::uint32_t>(payloadLength);
    // The builders write every payload byte: the fixed part, then the data.
    return allocateMessageToFill(h);
}

} // namespace

std::uint8_t WireRequestBuilder::endpointAddress(std::uint32_t direction, std::uint32_t ep)
{
    // Direction 1 with endpoint 2 gives 0x82, direction 0 gives 0x02.
    return static_cast<std::uint8_t>(direction * 0x80 + ep);
}

std::uint8_t WireRequestBuilder::transferFlags(std::uint32_t usbipFlags)
{
    // Built bit by bit because the wire values differ from the usbip constants; with both flags
    // set the result is 6.
    std::uint8_t f = 0;
    if (usbipFlags & usbip::URB_SHORT_NOT_OK)
        f |= 2;
    if (usbipFlags & usbip::URB_ISO_ASAP)
        f |= 4;
    return f;
}

MessagePtr WireRequestBuilder::ctrlTransfer(const usbip::Header& h, std::span<const std::uint8_t> outData,
                                            std::uint32_t address)
{
    MessagePtr m =
        request(MSG_CTRL_TRANSFER, USB_REQUEST_TIMEOUT_MS, h.base.seqnum, address, kCtrlFixed + outData.size());
    if (!m)
        return nullptr;
    ByteWriter w(m->payload());
    w.u32le(0).u32le(transferFlags(h.cmdSubmit.transferFlags)).bytes(h.cmdSubmit.setup.data(), 8);
    w.bytes(outData.data(), outData.size());
    return m;
}

MessagePtr WireRequestBuilder::clearHalt(const usbip::Header& h, std::uint32_t address, std::uint16_t endpoint)
{
    MessagePtr m = request(MSG_CLEAR_HALT, 0, h.base.seqnum, address, 4);
    if (!m)
        return nullptr;
    ByteWriter w(m->payload());
    w.u32le(endpoint);
    return m;
}

MessagePtr WireRequestBuilder::bulkIntTransfer(const usbip::Header& h, std::span<const std::uint8_t> outData,
                                               std::uint32_t address, std::uint32_t pipeType)
{
    MessagePtr m =
        request(MSG_BULK_INT_TRANSFER, USB_REQUEST_TIMEOUT_MS, h.base.seqnum, address, kBulkFixed + outData.size());
    if (!m)
        return nullptr;
    ByteWriter w(m->payload());
    w.u32le(endpointAddress(h.base.direction, h.base.ep)).u8(transferFlags(h.cmdSubmit.transferFlags));
    w.u32le(pipeType).u32le(h.cmdSubmit.transferBufferLength);
    w.bytes(outData.data(), outData.size());
    return m;
}

MessagePtr WireRequestBuilder::isoTransfer(const usbip::Header& h, std::span<const std::uint8_t> outData,
                                           std::span<const usbip::IsoPacketDescriptor> descriptors,
                                           std::uint32_t address)
{
    const std::size_t fixed = kIsoFixed + kIsoPacket * descriptors.size();
    MessagePtr m = request(MSG_ISO_TRANSFER, 0, h.base.seqnum, address, fixed + outData.size());
    if (!m)
        return nullptr;
    ByteWriter w(m->payload());
    w.u32le(endpointAddress(h.base.direction, h.base.ep)).u8(transferFlags(h.cmdSubmit.transferFlags));
    w.u32le(h.cmdSubmit.transferBufferLength).u32le(static_cast<std::uint32_t>(h.cmdSubmit.startFrame));
    w.u32le(static_cast<std::uint32_t>(descriptors.size()));
    for (const usbip::IsoPacketDescriptor& d : descriptors)
        w.u32le(d.length).u32le(0).u32le(0);
    w.bytes(outData.data(), outData.size());
    return m;
}

MessagePtr WireRequestBuilder::unlink(std::uint32_t seqnum, std::uint32_t address, std::uint8_t endpointAddress)
{
    MessagePtr m = request(MSG_UNLINK, 0, seqnum, address, 4);
    if (!m)
        return nullptr;
    ByteWriter w(m->payload());
    w.u32le(endpointAddress);
    return m;
}
