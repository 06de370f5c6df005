#pragma once
// One wire message: a single block (from MessagePool; zero-filled unless it
// came from allocateMessageToFill, whose caller writes every byte) of
// kHeaderSize + payloadLength bytes, the packed little-endian header followed
// by the payload. The same block is the unit of every message queue and is
// handed from queue to queue by pointer, never copied.
//
// Owned messages travel as MessagePtr: a queue holds them while they are
// queued, then the thread that dequeued them; the block goes back to its pool
// when the last holder lets it go. A null entry in a queue is not a message
// but tells the queue's consumer thread to end.
//
// A block is used by one thread at a time (its current owner); the
// functions below take no locks.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

class ByteReader;
class ByteWriter;

struct ProtocolMessage {
    static constexpr std::size_t kHeaderSize = 33;
    // Largest whole message (header and payload) the client sends, receives
    // or allocates; also the bound of both frame sizes.
    static constexpr std::uint32_t kMaxMessageSize = 52428800;
    static constexpr std::uint32_t kMaxPayloadLength = kMaxMessageSize - kHeaderSize;

    // Byte offsets of the header fields; they are packed, hence mostly odd.
    static constexpr std::size_t kTypeOffset = 0;
    static constexpr std::size_t kTimeoutOffset = 1;
    static constexpr std::size_t kRequestIdOffset = 5;
    static constexpr std::size_t kContextOffset = 9;
    static constexpr std::size_t kCallbackOffset = 17;
    static constexpr std::size_t kAddressOffset = 25;
    static constexpr std::size_t kPayloadLengthOffset = 29;

    // The header as plain fields, read and written through the byte cursors.
    struct Header {
        std::uint8_t type = 0;
        std::uint32_t timeout = 0;              // transfer time-out in milliseconds
        std::uint32_t requestId = 0;            // driver request id, echoed by answers
        std::array<std::uint8_t, 8> context{};  // opaque, echoed by answers
        std::array<std::uint8_t, 8> callback{}; // opaque, carried by MSG_CALLBACK
        std::uint32_t address = 0;              // device address (connection id for MSG_CONNECTION_CLOSED)
        std::uint32_t payloadLength = 0;

        // False (and the reader failed) when fewer than kHeaderSize bytes remain.
        static bool read(ByteReader& reader, Header& out);
        void write(ByteWriter& writer) const;
        bool operator==(const Header&) const = default;
    };

    // The first kHeaderSize bytes of the block; the payload follows them in
    // the same allocation. Never declared as a variable: blocks come only
    // from allocateMessage() and the transport's reader.
    std::uint8_t rawHeader[kHeaderSize];

    Header header() const;
    // Rewrites every header field but payloadLength, which is fixed by the
    // size of the block and stays as allocated.
    void setHeader(const Header& header);

    std::uint8_t type() const;
    void setType(std::uint8_t type);
    std::uint32_t timeout() const;
    void setTimeout(std::uint32_t timeout);
    std::uint32_t requestId() const;
    void setRequestId(std::uint32_t requestId);
    std::uint32_t address() const;
    void setAddress(std::uint32_t address);
    std::uint32_t payloadLength() const;

    // kHeaderSize + payloadLength: the size of the block.
    std::size_t size() const { return kHeaderSize + payloadLength(); }
    std::uint8_t* data() { return rawHeader; }
    const std::uint8_t* data() const { return rawHeader; }
    // The whole block, header and payload.
    std::span<const std::uint8_t> bytes() const { return {data(), size()}; }
    std::span<std::uint8_t> payload() { return {data() + kHeaderSize, payloadLength()}; }
    std::span<const std::uint8_t> payload() const { return {data() + kHeaderSize, payloadLength()}; }
};

static_assert(sizeof(ProtocolMessage) == ProtocolMessage::kHeaderSize);
static_assert(alignof(ProtocolMessage) == 1);

// A message owned until it is handed on (release) or the owner goes; the
// block then goes back to its pool.
struct MessageDeleter {
    void operator()(ProtocolMessage* message) const;
};
using MessagePtr = std::unique_ptr<ProtocolMessage, MessageDeleter>;

// A new zero-filled block of kHeaderSize + payloadLength bytes with its type
// and payload length set. Null when the message would be larger than
// kMaxMessageSize or memory is short.
MessagePtr allocateMessage(std::uint8_t type, std::uint32_t payloadLength);
// As above with every header field taken from the header.
MessagePtr allocateMessage(const ProtocolMessage::Header& header);
// As above, but the payload is left unset for a caller that writes all of
// it at once (no zero fill of a large block about to be overwritten).
MessagePtr allocateMessageToFill(const ProtocolMessage::Header& header);
// A new block holding a copy of a whole message: the bytes must be exactly
// kHeaderSize + the payload length they announce; otherwise null.
MessagePtr copyMessage(std::span<const std::uint8_t> bytes);

// Raw block storage for code that fills a message piece by piece (the
// transport's reader). allocateMessageStorage gives size uninitialised bytes
// (null when memory is short); adoptMessageStorage turns storage of exactly
// kHeaderSize + its payload length bytes into the message it holds; storage
// that is never adopted goes back with freeMessageStorage.
std::uint8_t* allocateMessageStorage(std::size_t size);
void freeMessageStorage(std::uint8_t* storage);
MessagePtr adoptMessageStorage(std::uint8_t* storage);
