#pragma once
// The rendezvous messages: fixed 90-byte UDP datagrams, one message each, byte 0
// its type, integers big-endian, ports and IPv4 addresses in network order. Plain
// structs filled field by field; bytes a type does not list are zero when built and
// ignored when read. Pure functions, callable from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

constexpr std::size_t kRendezvousMessageSize = 90;
constexpr std::size_t kRendezvousNameField = 37;

using RendezvousBytes = std::array<std::uint8_t, kRendezvousMessageSize>;
using RendezvousKey = std::array<std::uint8_t, 32>;
using SkyReachId = std::array<std::uint8_t, 16>;
using SkyReachPin = std::array<std::uint8_t, 4>;
using RendezvousReserved = std::array<std::uint8_t, 4>;
using RendezvousName = std::array<std::uint8_t, kRendezvousNameField>;

enum RendezvousType : std::uint8_t {
    RDV_KEY_OFFER = 1,
    RDV_KEY_REPLY = 2,
    RDV_REGISTER = 3,
    RDV_REGISTER_ACK = 4,
    RDV_KEEPALIVE = 5,
    RDV_CONNECT = 6,
    RDV_PEER_ENDPOINTS = 7,
    RDV_PUNCH = 8,
    RDV_PUNCH_REPLY = 9,
    RDV_KEEPALIVE_ACK = 10,
    RDV_PUNCH_CONFIRM = 11,
    RDV_WRONG_PIN = 12,
};

// An IPv4 endpoint in host order; written and read as the network-order bytes of an
// IPv4 socket address.
struct Ipv4Endpoint {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
};

struct RendezvousKeyOffer {
    RendezvousKey publicValue{};
};

struct RendezvousKeyReply {
    std::uint32_t token = 0;
    RendezvousKey publicValue{};
};

struct RendezvousRegister {
    std::uint32_t token = 0;
    SkyReachId id{};
    SkyReachPin pin{};
    RendezvousReserved reserved{};
    std::uint8_t mode = 0;
    Ipv4Endpoint local;
};

struct RendezvousRegisterAck {
    RendezvousReserved reserved{};
    std::uint8_t result = 0;
};

struct RendezvousKeepalive {
    std::uint32_t token = 0;
};

struct RendezvousConnect {
    std::uint32_t token = 0;
    SkyReachId peerId{};
    SkyReachPin peerPin{};
};

struct RendezvousPeerEndpoints {
    RendezvousKey peerKey{};
    Ipv4Endpoint first;
    Ipv4Endpoint second;
};

struct RendezvousPunch {
    std::uint32_t token = 0;
    SkyReachId senderId{};
    RendezvousKey senderKey{};
    RendezvousName name{};
};

struct RendezvousPunchReply {
    std::uint32_t token = 0;
    SkyReachId senderId{};
    RendezvousName name{}; // the answered punch's name field, byte for byte
    RendezvousKey senderKey{};
};

struct RendezvousPunchConfirm {
    std::uint32_t token = 0;
};

struct RendezvousWrongPin {
    SkyReachId peerId{};
    SkyReachPin peerPin{};
};

RendezvousBytes encodeRendezvous(const RendezvousKeyOffer& m);
RendezvousBytes encodeRendezvous(const RendezvousKeyReply& m);
RendezvousBytes encodeRendezvous(const RendezvousRegister& m);
RendezvousBytes encodeRendezvous(const RendezvousRegisterAck& m);
RendezvousBytes encodeRendezvous(const RendezvousKeepalive& m);
RendezvousBytes encodeRendezvous(const RendezvousConnect& m);
RendezvousBytes encodeRendezvous(const RendezvousPeerEndpoints& m);
RendezvousBytes encodeRendezvous(const RendezvousPunch& m);
RendezvousBytes encodeRendezvous(const RendezvousPunchReply& m);
RendezvousBytes encodeRendezvous(const RendezvousPunchConfirm& m);
RendezvousBytes encodeRendezvous(const RendezvousWrongPin& m);

// Each decoder fails unless the input is exactly 90 bytes of its type.
bool decodeRendezvous(std::span<const std::uint8_t> in, RendezvousKeyOffer& m);
bool decodeRendezvous(std::span<const std::uint8_t> in, RendezvousKeyReply& m);
bool decodeRendezvous(std::span<const std::uint8_t> in, RendezvousRegister& m);
bool decodeRendezvous(std::span<const std::uint8_t> in, RendezvousRegisterAck& m);
bool decodeRendezvous(std::span<const std::uint8_t> in, RendezvousKeepalive& m);
bool decodeRendezvous(std::span<const std::uint8_t> in, RendezvousConnect& m);
bool decodeRendezvous(std::span<const std::uint8_t> in, RendezvousPeerEndpoints& m);
bool decodeRendezvous(std::span<const std::uint8_t> in, RendezvousPunch& m);
bool decodeRendezvous(std::span<const std::uint8_t> in, RendezvousPunchReply& m);
bool decodeRendezvous(std::span<const std::uint8_t> in, RendezvousPunchConfirm& m);
bool decodeRendezvous(std::span<const std::uint8_t> in, RendezvousWrongPin& m);

// A name field from a text: at most 36 characters and a zero byte, zero-padded.
RendezvousName makeRendezvousName(std::string_view text);
// A name field's text, ending at a NUL or at the field's end.
std::string rendezvousNameText(const RendezvousName& field);

// "RDV_PUNCH" and so on; "unknown" for any other type.
const char* rendezvousTypeName(std::uint8_t type);
