/*
 * Turns the plain message structs into 90-byte datagrams and back, with one encoder and one
 * decoder overload per struct. An encoder writes the type byte, then the token or four zero bytes,
 * then the fields, and finish() pads the rest. A decoder checks size and type through open() and
 * reads the same fields in the same order. The two halves share no layout table, so a change to a
 * field's order or width has to be made in both. Encryption is left to the callers.
 */
#include "lookup/RendezvousMessage.h"

#include <algorithm>
#include <cstring>

#include "base/ByteReader.h"
#include "base/ByteWriter.h"

namespace {

struct TypeInfo {
    std::uint8_t type;
    const char* name;
};

// RDV_KEEPALIVE_ACK is listed although it has no struct and no codec here: a receiver recognises
// it by its type byte alone.
constexpr TypeInfo kTypes[] = {
    {RDV_KEY_OFFER, "RDV_KEY_OFFER"},
    {RDV_KEY_REPLY, "RDV_KEY_REPLY"},
    {RDV_REGISTER, "RDV_REGISTER"},
    {RDV_REGISTER_ACK, "RDV_REGISTER_ACK"},
    {RDV_KEEPALIVE, "RDV_KEEPALIVE"},
    {RDV_CONNECT, "RDV_CONNECT"},
    {RDV_PEER_ENDPOINTS, "RDV_PEER_ENDPOINTS"},
    {RDV_PUNCH, "RDV_PUNCH"},
    {RDV_PUNCH_REPLY, "RDV_PUNCH_REPLY"},
    {RDV_KEEPALIVE_ACK, "RDV_KEEPALIVE_ACK"},
    {RDV_PUNCH_CONFIRM, "RDV_PUNCH_CONFIRM"},
    {RDV_WRONG_PIN, "RDV_WRONG_PIN"},
};

// Pads a message under construction to the fixed size.
RendezvousBytes finish(ByteWriter& w)
{
    // Starting from zeros is what makes the unlisted bytes zero: a keepalive fills 5 bytes and
    // leaves 85 at zero. The minimum below keeps the copy inside the array if a layout ever grew
    // past 90 bytes; its tail would then be cut.
    RendezvousBytes out{};
    const auto& data = w.data();
    std::memcpy(out.data(), data.data(), std::min(data.size(), out.size()));
    return out;
}

ByteWriter& endpoint(ByteWriter& w, const Ipv4Endpoint& e)
{
    // Port before address, 2 + 4 = 6 bytes, the order they have in a sockaddr_in after its family.
    return w.u16be(e.port).u32be(e.address);
}

bool endpoint(ByteReader& r, Ipv4Endpoint& e)
{
    return r.u16be(e.port) && r.u32be(e.address);
}

template <std::size_t N> bool field(ByteReader& r, std::array<std::uint8_t, N>& out)
{
    // N comes from the array type, so changing the width of an alias such as RendezvousKey moves
    // the later fields of the messages that use it, for encoder and decoder alike.
    return r.bytes(out.data(), N);
}

template <std::size_t N> ByteWriter& field(ByteWriter& w, const std::array<std::uint8_t, N>& in)
{
    return w.bytes(in.data(), N);
}

// Opens a reader on a message of the given type, positioned after the type byte.
bool open(std::span<const std::uint8_t> in, std::uint8_t type, ByteReader& r)
{
    // The reader must have been built on the same bytes as the span. The exact size is tested
    // first, so a short or long datagram fails before a byte is read.
    std::uint8_t got = 0;
    return in.size() == kRendezvousMessageSize && r.u8(got) && got == type;
}

} // namespace

RendezvousBytes encodeRendezvous(const RendezvousKeyOffer& m)
{
    ByteWriter w(kRendezvousMessageSize);
    // The four zeros stand where other messages carry the token, so the public value starts at
    // byte 5 in the offer and in the reply.
    w.u8(RDV_KEY_OFFER).zeros(4);
    field(w, m.publicValue);
    return finish(w);
}

RendezvousBytes encodeRendezvous(const RendezvousKeyReply& m)
{
    ByteWriter w(kRendezvousMessageSize);
    w.u8(RDV_KEY_REPLY).u32be(m.token);
    field(w, m.publicValue);
    return finish(w);
}

RendezvousBytes encodeRendezvous(const RendezvousRegister& m)
{
    ByteWriter w(kRendezvousMessageSize);
    w.u8(RDV_REGISTER).u32be(m.token);
    field(w, m.id);
    field(w, m.pin);
    field(w, m.reserved);
    w.u8(m.mode);
    // The used part ends at 1 type + 4 token + 16 id + 4 pin + 4 reserved + 1 mode + 6 endpoint =
    // 36 bytes.
    endpoint(w, m.local);
    return finish(w);
}

RendezvousBytes encodeRendezvous(const RendezvousRegisterAck& m)
{
    ByteWriter w(kRendezvousMessageSize);
    w.u8(RDV_REGISTER_ACK).zeros(4);
    field(w, m.reserved);
    w.u8(m.result);
    return finish(w);
}

RendezvousBytes encodeRendezvous(const RendezvousKeepalive& m)
{
    ByteWriter w(kRendezvousMessageSize);
    w.u8(RDV_KEEPALIVE).u32be(m.token);
    return finish(w);
}

RendezvousBytes encodeRendezvous(const RendezvousConnect& m)
{
    ByteWriter w(kRendezvousMessageSize);
    w.u8(RDV_CONNECT).u32be(m.token);
    field(w, m.peerId);
    field(w, m.peerPin);
    return finish(w);
}

RendezvousBytes encodeRendezvous(const RendezvousPeerEndpoints& m)
{
    ByteWriter w(kRendezvousMessageSize);
    w.u8(RDV_PEER_ENDPOINTS).zeros(4);
    field(w, m.peerKey);
    endpoint(w, m.first);
    endpoint(w, m.second);
    return finish(w);
}

RendezvousBytes encodeRendezvous(const RendezvousPunch& m)
{
    ByteWriter w(kRendezvousMessageSize);
    w.u8(RDV_PUNCH).u32be(m.token);
    field(w, m.senderId);
    field(w, m.senderKey);
    // The name closes the layout at 1 + 4 + 16 + 32 + 37 = 90 bytes, so this message has no
    // padding and no room for another field.
    field(w, m.name);
    return finish(w);
}

RendezvousBytes encodeRendezvous(const RendezvousPunchReply& m)
{
    ByteWriter w(kRendezvousMessageSize);
    w.u8(RDV_PUNCH_REPLY).u32be(m.token);
    field(w, m.senderId);
    // Name and key are the other way round than in RDV_PUNCH: here the name starts at byte 21 and
    // the key at 58, there the key at 21 and the name at 53.
    field(w, m.name);
    field(w, m.senderKey);
    return finish(w);
}

RendezvousBytes encodeRendezvous(const RendezvousPunchConfirm& m)
{
    ByteWriter w(kRendezvousMessageSize);
    w.u8(RDV_PUNCH_CONFIRM).u32be(m.token);
    return finish(w);
}

RendezvousBytes encodeRendezvous(const RendezvousWrongPin& m)
{
    ByteWriter w(kRendezvousMessageSize);
    w.u8(RDV_WRONG_PIN).zeros(4);
    field(w, m.peerId);
    field(w, m.peerPin);
    return finish(w);
}

bool decodeRendezvous(std::span<const std::uint8_t> in, RendezvousKeyOffer& m)
{
    ByteReader r(in);
    // The && chain fixes the reading order and stops at the first failure. The struct may be
    // partly filled by then, so its content counts only after a true result; the other decoders
    // work the same way.
    return open(in, RDV_KEY_OFFER, r) && r.skip(4) && field(r, m.publicValue);
}

bool decodeRendezvous(std::span<const std::uint8_t> in, RendezvousKeyReply& m)
{
    ByteReader r(in);
    return open(in, RDV_KEY_REPLY, r) && r.u32be(m.token) && field(r, m.publicValue);
}

bool decodeRendezvous(std::span<const std::uint8_t> in, RendezvousRegister& m)
{
    ByteReader r(in);
    return open(in, RDV_REGISTER, r) && r.u32be(m.token) && field(r, m.id) && field(r, m.pin) && field(r, m.reserved) &&
           r.u8(m.mode) && endpoint(r, m.local);
}

bool decodeRendezvous(std::span<const std::uint8_t> in, RendezvousRegisterAck& m)
{
    ByteReader r(in);
    return open(in, RDV_REGISTER_ACK, r) && r.skip(4) && field(r, m.reserved) && r.u8(m.result);
}

bool decodeRendezvous(std::span<const std::uint8_t> in, RendezvousKeepalive& m)
{
    ByteReader r(in);
    return open(in, RDV_KEEPALIVE, r) && r.u32be(m.token);
}

bool decodeRendezvous(std::span<const std::uint8_t> in, RendezvousConnect& m)
{
    ByteReader r(in);
    return open(in, RDV_CONNECT, r) && r.u32be(m.token) && field(r, m.peerId) && field(r, m.peerPin);
}

bool decodeRendezvous(std::span<const std::uint8_t> in, RendezvousPeerEndpoints& m)
{
    ByteReader r(in);
    return open(in, RDV_PEER_ENDPOINTS, r) && r.skip(4) && field(r, m.peerKey) && endpoint(r, m.first) &&
           endpoint(r, m.second);
}

bool decodeRendezvous(std::span<const std::uint8_t> in, RendezvousPunch& m)
{
    ByteReader r(in);
    return open(in, RDV_PUNCH, r) && r.u32be(m.token) && field(r, m.senderId) && field(r, m.senderKey) &&
           field(r, m.name);
}

bool decodeRendezvous(std::span<const std::uint8_t> in, RendezvousPunchReply& m)
{
    ByteReader r(in);
    return open(in, RDV_PUNCH_REPLY, r) && r.u32be(m.token) && field(r, m.senderId) && field(r, m.name) &&
           field(r, m.senderKey);
}

bool decodeRendezvous(std::span<const std::uint8_t> in, RendezvousPunchConfirm& m)
{
    ByteReader r(in);
    return open(in, RDV_PUNCH_CONFIRM, r) && r.u32be(m.token);
}

bool decodeRendezvous(std::span<const std::uint8_t> in, RendezvousWrongPin& m)
{
    ByteReader r(in);
    return open(in, RDV_WRONG_PIN, r) && r.skip(4) && field(r, m.peerId) && field(r, m.peerPin);
}

RendezvousName makeRendezvousName(std::string_view text)
{
    RendezvousName out{};
    // Keeps at least one zero byte at the end: a 50-byte text is cut to 36 bytes, a 5-byte text is
    // followed by 32 zeros. The limit counts bytes, so a multi-byte character can be cut.
    const std::size_t n = std::min(text.size(), kRendezvousNameField - 1);
    std::memcpy(out.data(), text.data(), n);
    return out;
}

std::string rendezvousNameText(const RendezvousName& field)
{
    // A received field need not hold a NUL, so the read is bounded by the field's own size.
    ByteReader r(field.data(), field.size());
    std::string text;
    r.fixedString(field.size(), text);
    return text;
}

const char* rendezvousTypeName(std::uint8_t type)
{
    for (const TypeInfo& t : kTypes) {
        if (t.type == type)
            return t.name;
    }
    return "unknown";
}
