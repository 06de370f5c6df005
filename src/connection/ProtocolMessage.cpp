#include "connection/ProtocolMessage.h"

#include "base/ByteReader.h"
#include "base/ByteWriter.h"
#include "connection/MessagePool.h"

#include <cstring>
#include <new>

namespace {

std::uint32_t readU32At(const ProtocolMessage& m, std::size_t offset)
{
    // The 32-bit fields sit at odd offsets such as 1 and 29, so the value goes through the byte
    // cursor instead of a cast to a wider pointer, which would be misaligned.
    ByteReader reader(m.rawHeader, ProtocolMessage::kHeaderSize);
    std::uint32_t v = 0;
    reader.seek(offset);
    reader.u32le(v);
    return v;
}

void writeU32At(ProtocolMessage& m, std::size_t offset, std::uint32_t v)
{
    // The span covers just the field's four bytes, so the offset may be at most 29 (29 + 4 = 33)
    // to stay inside the header.
    ByteWriter(std::span<std::uint8_t>(m.rawHeader + offset, 4)).u32le(v);
}

} // namespace

bool ProtocolMessage::Header::read(ByteReader& reader, Header& out)
{
    // Decoding into a local leaves out unchanged when the bytes run short. The order of the reads
    // is the wire layout: 1 + 4 + 4 + 8 + 8 + 4 + 4 = 33 bytes.
    Header h;
    reader.u8(h.type);
    reader.u32le(h.timeout);
    reader.u32le(h.requestId);
    reader.bytes(h.context.data(), h.context.size());
    reader.bytes(h.callback.data(), h.callback.size());
    reader.u32le(h.address);
    reader.u32le(h.payloadLength);
    if (!reader.ok())
        return false;
    out = h;
    return true;
}

void ProtocolMessage::Header::write(ByteWriter& writer) const
{
    writer.u8(type)
        .u32le(timeout)
        .u32le(requestId)
        .bytes(context.data(), context.size())
        .bytes(callback.data(), callback.size())
        .u32le(address)
        .u32le(payloadLength);
}

ProtocolMessage::Header ProtocolMessage::header() const
{
    ByteReader reader(rawHeader, kHeaderSize);
    Header h;
    // The result can be ignored because rawHeader holds exactly the 33 bytes that read() consumes.
    Header::read(reader, h);
    return h;
}

void ProtocolMessage::setHeader(const Header& header)
{
    Header h = header;
    // The block's own length wins over the caller's. With 10 payload bytes allocated, a header
    // announcing 50 would make payload() reach 40 bytes past the storage.
    h.payloadLength = payloadLength();
    ByteWriter writer{std::span<std::uint8_t>(rawHeader, kHeaderSize)};
    h.write(writer);
}

std::uint8_t ProtocolMessage::type() const
{
    ByteReader reader(rawHeader, kHeaderSize);
    std::uint8_t v = 0;
    reader.u8(v);
    return v;
}

void ProtocolMessage::setType(std::uint8_t type)
{
    rawHeader[kTypeOffset] = type;
}

std::uint32_t ProtocolMessage::timeout() const
{
    return readU32At(*this, kTimeoutOffset);
}
void ProtocolMessage::setTimeout(std::uint32_t v)
{
    writeU32At(*this, kTimeoutOffset, v);
}
std::uint32_t ProtocolMessage::requestId() const
{
    return readU32At(*this, kRequestIdOffset);
}
void ProtocolMessage::setRequestId(std::uint32_t v)
{
    writeU32At(*this, kRequestIdOffset, v);
}
std::uint32_t ProtocolMessage::address() const
{
    return readU32At(*this, kAddressOffset);
}
void ProtocolMessage::setAddress(std::uint32_t v)
{
    writeU32At(*this, kAddressOffset, v);
}
std::uint32_t ProtocolMessage::payloadLength() const
{
    return readU32At(*this, kPayloadLengthOffset);
}

std::uint8_t* allocateMessageStorage(std::size_t size)
{
    return MessagePool::take(size);
}

void freeMessageStorage(std::uint8_t* storage)
{
    MessagePool::give(storage);
}

MessagePtr adoptMessageStorage(std::uint8_t* storage)
{
    // Allocation functions implicitly create objects of implicit-lifetime
    // types such as this one; launder makes the new object reachable.
    return MessagePtr(std::launder(reinterpret_cast<ProtocolMessage*>(storage)));
}

MessagePtr allocateMessage(const ProtocolMessage::Header& header)
{
    MessagePtr m = allocateMessageToFill(header);
    if (m)
        std::memset(m->payload().data(), 0, header.payloadLength);
    return m;
}

MessagePtr allocateMessageToFill(const ProtocolMessage::Header& header)
{
    if (header.payloadLength > ProtocolMessage::kMaxPayloadLength)
        return nullptr;
    const std::size_t size = ProtocolMessage::kHeaderSize + header.payloadLength;
    std::uint8_t* storage = allocateMessageStorage(size);
    if (!storage)
        return nullptr;
    ByteWriter writer(std::span<std::uint8_t>(storage, ProtocolMessage::kHeaderSize));
    header.write(writer);
    return adoptMessageStorage(storage);
}

MessagePtr allocateMessage(std::uint8_t type, std::uint32_t payloadLength)
{
    ProtocolMessage::Header h;
    h.type = type;
    h.payloadLength = payloadLength;
    return allocateMessage(h);
}

MessagePtr copyMessage(std::span<const std::uint8_t> bytes)
{
    ByteReader reader(bytes);
    ProtocolMessage::Header h;
    if (!ProtocolMessage::Header::read(reader, h) || reader.remaining() != h.payloadLength)
        return nullptr;
    MessagePtr m = allocateMessage(h);
    if (m && h.payloadLength)
        std::memcpy(m->payload().data(), bytes.data() + ProtocolMessage::kHeaderSize, h.payloadLength);
    return m;
}

void MessageDeleter::operator()(ProtocolMessage* message) const
{
    if (message)
        freeMessageStorage(message->data());
}
