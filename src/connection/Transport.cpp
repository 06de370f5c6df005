#include "connection/Transport.h"

#include "base/ByteReader.h"
#include "connection/FrameHeader.h"
#include "connection/ProtocolMessage.h"
#include "connection/TlsStream.h"
#include "connection/TransportOwner.h"
#include "host/Application.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <lz4.h>
#include <netinet/in.h>
#include <new>
#include <wx/log.h>

namespace {

// An LZ4 block never decodes to more than 255 bytes per byte of input (a
// match-length byte adds at most 255), so a frame announcing more than that
// cannot be honest; it is refused before its output buffer is allocated.
constexpr std::uint64_t kMaxLz4Expansion = 255;
constexpr std::uint64_t kLz4ExpansionSlack = 64;

wxString systemErrorText(int error)
{
    char buf[256] = {};
    // GNU strerror_r returns the text, which may or may not live in buf.
    const char* text = strerror_r(error, buf, sizeof buf);
    return wxString::FromUTF8(text ? text : "");
}

} // namespace

Transport::Transport(Application* application, const wxString& host, int port, bool useTLS)
    : application_(application), host_(host), port_(port), useTLS_(useTLS)
{
    if (application_)
        compressionLimit_ = application_->readInt("/Transport/CompressionLimit", kDefaultCompressionLimit);
}

Transport::~Transport() = default;

void Transport::releaseCompressionBuffer()
{
    compressionBuffer_.reset();
    compressionBufferSize_ = 0;
}

int Transport::connectionId() const
{
    return connection_ ? connection_->getConnectionId() : 0;
}

// ---------------------------------------------------------------- TLS

wxString Transport::getPeerCertificateInfo()
{
    return useTLS_ && tlsStream_ ? tlsStream_->peerCertificateInfo() : wxString();
}

void Transport::freeSSL()
{
    if (useTLS_ && tlsStream_)
        tlsStream_->release();
}

std::int32_t Transport::getLastSSLError()
{
    return tlsStream_ ? tlsStream_->lastError() : 0;
}

ssize_t Transport::sslRead(void* buffer, std::size_t length)
{
    if (!tlsStream_) {
        errno = ENOTCONN;
        return -1;
    }
    return tlsStream_->read(buffer, length);
}

ssize_t Transport::sslWrite(const void* buffer, std::size_t length)
{
    if (!tlsStream_) {
        errno = ENOTCONN;
        return -1;
    }
    return tlsStream_->write(buffer, length);
}

// ---------------------------------------------------------------- sending

bool Transport::sendMsg(const ProtocolMessage& message, bool more)
{
    // Computed wide: a header announcing nearly 4 GiB must not wrap round
    // to a small size and be sent.
    const std::uint64_t total = ProtocolMessage::kHeaderSize + std::uint64_t(message.payloadLength());
    if (total > FrameHeader::kMaxSize) {
        if (connection_)
            connection_->setError();
        wxLogError("Msg too big (%llu bytes) to send!", static_cast<unsigned long long>(total));
        return false;
    }

    FrameHeader frame;
    frame.uncompressedSize = static_cast<std::uint32_t>(total);
    const std::uint8_t* data = message.data();
    std::size_t dataSize = frame.uncompressedSize;

    if (frame.uncompressedSize > static_cast<std::uint32_t>(compressionLimit_)) {
        if (compressionBufferSize_ < frame.uncompressedSize) {
            compressionBuffer_.reset(new (std::nothrow) std::uint8_t[frame.uncompressedSize]);
            compressionBufferSize_ = compressionBuffer_ ? frame.uncompressedSize : 0;
        }
        // The destination holds no more than the message itself: a block that
        // would not be smaller does not fit, the compressor answers 0 and the
        // message goes out raw.
        const int packed = compressionBuffer_ ? LZ4_compress_default(reinterpret_cast<const char*>(data),
                                                                     reinterpret_cast<char*>(compressionBuffer_.get()),
                                                                     static_cast<int>(frame.uncompressedSize),
                                                                     static_cast<int>(frame.uncompressedSize))
                                              : 0;
        if (packed > 0) {
            frame.compressedSize = static_cast<std::uint32_t>(packed);
            data = compressionBuffer_.get();
            dataSize = frame.compressedSize;
        }
    }

    // The header always announces that data follows; the data itself only
    // when further messages wait, so that back-to-back messages share segments.
    const auto head = frame.encode();
    if (useTLS_) {
        if (!writeTls(head.data(), head.size(), true) || !writeTls(data, dataSize, false))
            return false;
    } else if (!writeFrame(head.data(), head.size(), data, dataSize, more)) {
        return false;
    }
    return true;
}

ssize_t Transport::sendTwo(const void* first, std::size_t firstLength, const void* second, std::size_t secondLength,
                           bool more)
{
    if (firstLength == 0)
        return send(second, secondLength, more);
    return send(first, firstLength, more || secondLength > 0);
}

// Header and data of a plain frame leave in one call where the socket takes
// them whole, the same bytes as two sends.
bool Transport::writeFrame(const std::uint8_t* head, std::size_t headSize, const std::uint8_t* data, std::size_t size,
                           bool more)
{
    std::size_t sent = 0;
    const std::size_t total = headSize + size;
    while (sent < total) {
        errno = 0;
        const bool inHead = sent < headSize;
        const ssize_t r = inHead ? sendTwo(head + sent, headSize - sent, data, size, more)
                                 : sendTwo(nullptr, 0, data + (sent - headSize), total - sent, more);
        if (r <= 0) {
            logWriteFailure(r, errno, inHead);
            return false;
        }
        sent += static_cast<std::size_t>(r);
    }
    return true;
}

bool Transport::writeTls(const std::uint8_t* data, std::size_t size, bool headerPart)
{
    std::size_t sent = 0;
    while (sent < size) {
        errno = 0;
        const ssize_t r = sslWrite(data + sent, size - sent);
        if (r <= 0) {
            logWriteFailure(r, errno, headerPart);
            return false;
        }
        sent += static_cast<std::size_t>(r);
    }
    return true;
}

void Transport::logWriteFailure(ssize_t result, int error, bool headerPart)
{
    if (connection_ && connection_->hasRxEnded())
        return;
    const int id = connectionId();
    const char* part = headerPart ? " size" : "";
    if (result == 0)
        wxLogMessage("Connection %d remotely disconnected gracefully (tx%s)", id, part);
    else if (error == ECONNRESET)
        wxLogMessage("Connection %d remotely disconnected abruptly (tx%s)", id, part);
    else if (error == EINTR)
        wxLogMessage("Connection %d socket closed (tx%s)", id, part);
    else if (error == 0)
        wxLogMessage("Connection %d closed (tx%s)", id, part);
    else
        wxLogMessage(headerPart ? "Connection %d sending msg size didnt complete due to error %d, %s"
                                : "Connection %d sending msg didnt complete due to error %d, %s",
                     id, useTLS_ ? static_cast<int>(getLastSSLError()) : error, systemErrorText(error));
}

// ---------------------------------------------------------------- receiving

ssize_t Transport::recvAll(void* buffer, std::size_t n)
{
    std::size_t received = 0;
    return receiveExactly(buffer, n, received);
}

ssize_t Transport::receiveExactly(void* buffer, std::size_t n, std::size_t& received)
{
    auto* p = static_cast<std::uint8_t*>(buffer);
    received = 0;
    while (received < n) {
        if (aheadStart_ < aheadEnd_) {
            const std::size_t take = std::min(n - received, aheadEnd_ - aheadStart_);
            std::memcpy(p + received, readAhead_.get() + aheadStart_, take);
            aheadStart_ += take;
            received += take;
            continue;
        }
        if (connection_ && connection_->isRxStopRequested())
            return 0;
        // Short reads of a plain stream go through the read-ahead; long ones
        // straight into the caller's buffer.
        bool stage = !useTLS_ && readsAhead() && n - received < kReadAhead;
        if (stage && !readAhead_)
            readAhead_.reset(new (std::nothrow) std::uint8_t[kReadAhead]);
        stage = stage && readAhead_;
        // Cleared first so that a TLS failure cannot leave an older EAGAIN
        // behind and turn this loop into a spin.
        errno = 0;
        const ssize_t r = useTLS_ ? sslRead(p + received, n - received)
                          : stage ? recvAvailable(readAhead_.get(), kReadAhead)
                                  : recv(p + received, n - received);
        // Only a plain read reports a time-out through errno; a TLS read
        // answers with its own code, and whatever errno it left is not its result.
        const bool timedOut = !useTLS_ && r == -1 && errno == EAGAIN;
        if (r < 0) {
            if (timedOut)
                continue;
            return r;
        }
        if (r == 0)
            return 0;
        if (stage) {
            aheadStart_ = 0;
            aheadEnd_ = static_cast<std::size_t>(r);
        } else {
            received += static_cast<std::size_t>(r);
        }
    }
    return n ? static_cast<ssize_t>(n) : 1;
}

void Transport::logReadFailure(ssize_t result, int error, bool headerPart)
{
    if (connection_ && connection_->hasTxEnded())
        return;
    const int id = connectionId();
    if (result == 0)
        wxLogMessage("Connection %d remotely disconnected gracefully (rx)", id);
    else if (error == ECONNRESET)
        wxLogMessage("Connection %d remotely disconnected abruptly (rx)", id);
    else if (error == EINTR)
        wxLogMessage("Connection %d socket closed (rx)", id);
    else if (error == 0)
        wxLogMessage("Connection %d closed (rx)", id);
    else
        wxLogMessage(headerPart ? "Connection %d receiving msg size didnt complete due to error %d, %s"
                                : "Connection %d receiving msg data didnt complete due to error %d, %s",
                     id, useTLS_ ? static_cast<int>(getLastSSLError()) : error, systemErrorText(error));
}

MessagePtr Transport::readMsg(ReadStatus* statusOut)
{
    ReadStatus status = ReadStatus::Message;
    auto finish = [&](ReadStatus s, MessagePtr m) {
        if (statusOut)
            *statusOut = s;
        return m;
    };

    std::uint8_t head[FrameHeader::kSize];
    std::size_t got = 0;
    const ssize_t r = receiveExactly(head, sizeof head, got);
    if (r <= 0) {
        const int error = errno;
        logReadFailure(r, error, true);
        // An end between frames is a close; inside a header the frame is cut short.
        const ReadStatus s = r < 0 ? ReadStatus::IoError : got ? ReadStatus::Truncated : ReadStatus::Closed;
        return finish(s, nullptr);
    }
    ByteReader reader(head, sizeof head);
    FrameHeader frame;
    FrameHeader::read(reader, frame);

    if (frame.compressedSize == 0 && frame.uncompressedSize == 0) {
        logReadFailure(0, 0, true);
        return finish(ReadStatus::Closed, nullptr);
    }
    const bool expansionTooLarge =
        frame.compressed() && frame.uncompressedSize > frame.compressedSize * kMaxLz4Expansion + kLz4ExpansionSlack;
    if (!frame.withinLimits() || expansionTooLarge) {
        wxLogError("Data stream corruption, compressedSize=%u, uncompressedSize=%u", frame.compressedSize,
                   frame.uncompressedSize);
        return finish(ReadStatus::Corrupt, nullptr);
    }
    if (frame.uncompressedSize < ProtocolMessage::kHeaderSize) {
        wxLogError("Connection %d data stream corruption, a message of %u bytes is shorter than its header",
                   connectionId(), frame.uncompressedSize);
        return finish(ReadStatus::Corrupt, nullptr);
    }

    std::uint8_t* body = nullptr;
    if (!readBody(frame.dataSize(), !frame.compressed(), body, status))
        return finish(status, nullptr);
    if (!frame.compressed())
        return finish(ReadStatus::Message, adoptMessageStorage(body));

    std::uint8_t* out = allocateMessageStorage(frame.uncompressedSize);
    const int decoded =
        out ? LZ4_decompress_safe(reinterpret_cast<const char*>(body), reinterpret_cast<char*>(out),
                                  static_cast<int>(frame.compressedSize), static_cast<int>(frame.uncompressedSize))
            : -1;
    freeMessageStorage(body);
    // A block that decodes to fewer bytes than announced is as corrupt as
    // one that does not decode at all.
    if (decoded < 0 || static_cast<std::uint32_t>(decoded) != frame.uncompressedSize) {
        wxLogError("Message decompression error (%d:%d:%d)", static_cast<int>(frame.uncompressedSize),
                   static_cast<int>(frame.compressedSize), decoded);
        freeMessageStorage(out);
        return finish(ReadStatus::Corrupt, nullptr);
    }
    MessagePtr result = adoptMessageStorage(out);
    if (result->size() != frame.uncompressedSize) {
        wxLogError("Connection %d data stream corruption, a message of %u bytes announces a payload of %u bytes",
                   connectionId(), frame.uncompressedSize, result->payloadLength());
        return finish(ReadStatus::Corrupt, nullptr);
    }
    return finish(ReadStatus::Message, std::move(result));
}

// Reads size bytes of frame data into new storage. The storage starts at
// kFirstReadChunk and doubles only once the bytes read so far fill it, so a
// peer that announces 50 MiB and sends a few bytes costs no more memory
// than it sent. A raw message's header is read first and checked against
// the frame before anything more is read.
bool Transport::readBody(std::uint32_t size, bool rawMessage, std::uint8_t*& out, ReadStatus& status)
{
    if (readsWholeWrites()) {
        const std::size_t next = nextWriteSize();
        if (next != size) {
            if (next == 0) {
                logReadFailure(0, 0, false);
                status = ReadStatus::Truncated;
                return false;
            }
            wxLogError("Connection %d data stream corruption, a frame of %u bytes arrived as %u bytes", connectionId(),
                       size, static_cast<unsigned>(next));
            status = ReadStatus::Corrupt;
            return false;
        }
    }
    std::size_t capacity = readsWholeWrites() ? size : std::min<std::size_t>(size, kFirstReadChunk);
    std::uint8_t* buf = allocateMessageStorage(capacity);
    std::size_t received = 0;
    auto fail = [&](ReadStatus s) {
        freeMessageStorage(buf);
        status = s;
        return false;
    };
    auto readInto = [&](std::size_t end) {
        const ssize_t r = recvAll(buf + received, end - received);
        if (r <= 0) {
            const int error = errno;
            logReadFailure(r, error, false);
            return fail(r == 0 ? ReadStatus::Truncated : ReadStatus::IoError);
        }
        received = end;
        return true;
    };

    if (buf && rawMessage) {
        if (!readInto(ProtocolMessage::kHeaderSize))
            return false;
        ByteReader reader(buf, ProtocolMessage::kHeaderSize);
        ProtocolMessage::Header header;
        ProtocolMessage::Header::read(reader, header);
        if (ProtocolMessage::kHeaderSize + std::uint64_t(header.payloadLength) != size) {
            wxLogError("Connection %d data stream corruption, a message of %u bytes announces a payload of %u bytes",
                       connectionId(), size, header.payloadLength);
            return fail(ReadStatus::Corrupt);
        }
    }
    while (buf && received < size) {
        if (received == capacity) {
            const std::size_t grown = std::min<std::size_t>(size, capacity * 2);
            std::uint8_t* bigger = allocateMessageStorage(grown);
            if (bigger)
                std::memcpy(bigger, buf, received);
            freeMessageStorage(buf);
            buf = bigger;
            capacity = grown;
            if (!buf)
                break;
        }
        if (!readInto(capacity))
            return false;
    }
    if (!buf) {
        wxLogError("Connection %d cannot allocate %u bytes for a message", connectionId(), size);
        status = ReadStatus::IoError;
        return false;
    }
    out = buf;
    return true;
}

// ---------------------------------------------------------------- address

wxString getAddressText(Transport& transport)
{
    sockaddr_storage address;
    static_assert(sizeof address >= 128);
    std::memset(&address, 0, sizeof address);
    socklen_t length = 128;
    if (transport.getPeerName(reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return wxString();
    char text[64] = {};
    if (address.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text))
            return wxString::FromAscii(text);
    } else if (address.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
        if (inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text))
            return wxString::FromAscii(text);
    }
    return wxString();
}
