#pragma once
// The byte stream of one server connection and the framing every connection
// uses on it. The raw operations are implemented by TCPTransport (plain TCP
// and TLS client) and by the rendezvous transport, the TLS ones by the
// TlsStream a transport hands to useTlsStream; Transport itself frames
// wire messages: sendMsg writes one message as a frame (LZ4-compressed when
// larger than the compression limit and when that makes it smaller),
// readMsg reads one frame and returns the message it carries.
//
// Threads: its Connection owns it (a lookup service holds it only until the
// hand-over). Only the receive thread calls readMsg / recvAll; sendMsg is called
// by one thread at a time, the send thread or a bridge thread, both under the
// connection's send lock. So reads and writes are single-threaded each; close may be
// called from the connection's shutdown thread while both are blocked and
// makes them return. getAddressText / getPeerName may be called from any
// thread. Host, port, TLS flag and transport id are fixed at construction.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sys/socket.h>
#include <sys/types.h>
#include <wx/object.h>
#include <wx/string.h>

#include "connection/ProtocolMessage.h"

class Application;
class TlsStream;
class TransportOwner;

class Transport : public wxObject {
public:
    static constexpr std::int32_t kDefaultCompressionLimit = 384;
    // Frame data is read in pieces of this size at first, and the buffer
    // grows only as bytes actually arrive (see readMsg). A 64 KiB transfer
    // and its message fit the first piece, so it is never copied to grow.
    static constexpr std::size_t kFirstReadChunk = 64 * 1024 + 1024;

    // How a readMsg call ended. Closed: the stream ended (or a stop was
    // requested) between frames; Truncated: it ended inside a frame;
    // IoError: a read failed; Corrupt: the bytes are not a valid frame.
    // Every outcome but Message ends the connection.
    enum class ReadStatus { Message, Closed, Truncated, IoError, Corrupt };

    // Reads the compression limit from "/Transport/CompressionLimit" (default
    // 384) through the application; without an application the default holds.
    Transport(Application* application, const wxString& host, int port, bool useTLS);
    ~Transport() override;
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // --- Raw operations of the byte stream ---

    // The class name ("TCPTransport").
    virtual wxString getName() const = 0;
    // True until connect has succeeded (nothing to read or write yet).
    virtual bool isClosed() = 0;
    // Connects (and with TLS sets TLS up); "" on success, otherwise why it
    // failed, for the connection to log.
    virtual wxString connect() = 0;
    // Shuts the socket down to wake any blocked read or write.
    virtual int close() = 0;
    // A one-line summary of the peer certificate ("" for plain TCP). This
    // and the other TLS operations default to the transport's TlsStream.
    virtual wxString getPeerCertificateInfo();
    // Releases all TLS state; called after the connection's threads ended.
    virtual void freeSSL();
    // Most recent mbedTLS error from sslRead / sslWrite; 0 if there was none.
    virtual std::int32_t getLastSSLError();
    // recv(2)-like: count, 0 on EOF, < 0 with errno.
    virtual ssize_t recv(void* buffer, std::size_t length) = 0;
    // Over TLS: count, 0 once closed or closing, < 0 an mbedTLS code.
    virtual ssize_t sslRead(void* buffer, std::size_t length);
    // send(2)-like: count or < 0; more corks the data (MSG_MORE) because
    // another frame follows.
    virtual ssize_t send(const void* buffer, std::size_t length, bool more) = 0;
    // send(2)-like over two pieces back to back: count of bytes taken from
    // the front of both, or < 0. This default sends only the first piece
    // that has bytes; a socket sends both with one call.
    virtual ssize_t sendTwo(const void* first, std::size_t firstLength, const void* second, std::size_t secondLength,
                            bool more);
    // Over TLS: count, 0 while closing, < 0 an mbedTLS code.
    virtual ssize_t sslWrite(const void* buffer, std::size_t length);
    // True when a message of this many bytes goes out at once, without
    // waiting for the peer to take data; false when that is not known.
    virtual bool hasRoomFor(std::size_t) { return false; }
    // Fills the peer's socket address; 0 on success.
    virtual int getPeerName(sockaddr* address, socklen_t* length) = 0;

    // --- Framing ---

    // Writes one message as a frame; more tells that further messages wait
    // in the send queue. The message stays the caller's; a failure is
    // logged here.
    bool sendMsg(const ProtocolMessage& message, bool more);
    // Reads one frame into a new block of 33 + payloadLength bytes, or null
    // at end of stream or on error (logged here, but for a read failure after the
    // send side ended). status, when given, receives the outcome.
    MessagePtr readMsg(ReadStatus* status = nullptr);
    // Reads exactly n bytes (through sslRead with TLS, else recv). > 0 once
    // all are in; 0 on EOF or a stop request; < 0 the failed read's value.
    ssize_t recvAll(void* buffer, std::size_t n);

    // --- Fields ---

    // The connection installs itself on take-over; not owned.
    void setConnection(TransportOwner* connection) { connection_ = connection; }
    TransportOwner* getConnection() const { return connection_; }
    Application* getApplication() const { return application_; }
    const wxString& getHost() const { return host_; }
    int getPort() const { return port_; }
    bool usesTLS() const { return useTLS_; }
    // Identity of the path: all zero for TCP, set by the rendezvous transport.
    const std::array<std::uint8_t, 16>& getTransportId() const { return transportId_; }

    std::int32_t getCompressionLimit() const { return compressionLimit_; }
    // Messages whose whole size is larger (compared unsigned: 0 compresses
    // every message, a negative limit none) are compressed. Set before the
    // send thread starts.
    void setCompressionLimit(std::int32_t limit) { compressionLimit_ = limit; }
    // Frees the compressor's output buffer; the connection's shutdown calls
    // it once its send thread has ended.
    void releaseCompressionBuffer();

protected:
    // The TLS stream the TLS operations use; stream must outlive the
    // transport's use of it. Without one they fail as on an unconnected socket.
    void useTlsStream(TlsStream& stream) { tlsStream_ = &stream; }
    void setTransportId(const std::array<std::uint8_t, 16>& id) { transportId_ = id; }
    // True for a transport whose reads must match the peer's writes one to
    // one (a packet link); readMsg then reads a frame's data with one request
    // instead of in growing pieces.
    virtual bool readsWholeWrites() const { return false; }
    // For such a link: waits until the next write has arrived and tells its
    // size (0 when the stream ended first), so that a frame's storage is
    // made only for data that is there.
    virtual std::size_t nextWriteSize() { return 0; }
    // A plain stream may answer a short read with what has arrived, up to
    // length, kept for the reads that follow; 0 from a transport without
    // such a read.
    virtual ssize_t recvAvailable(void*, std::size_t) { return 0; }
    virtual bool readsAhead() const { return false; }

private:
    // recvAll, also telling how many bytes arrived before it stopped.
    ssize_t receiveExactly(void* buffer, std::size_t n, std::size_t& received);
    // One part of a frame through TLS (plain frames go through writeFrame).
    bool writeTls(const std::uint8_t* data, std::size_t size, bool headerPart);
    bool writeFrame(const std::uint8_t* head, std::size_t headSize, const std::uint8_t* data, std::size_t size,
                    bool more);
    bool readBody(std::uint32_t size, bool rawMessage, std::uint8_t*& out, ReadStatus& status);
    void logReadFailure(ssize_t result, int error, bool headerPart);
    void logWriteFailure(ssize_t result, int error, bool headerPart);
    int connectionId() const;

    Application* application_;
    wxString host_;
    int port_;
    bool useTLS_;
    TransportOwner* connection_ = nullptr;
    TlsStream* tlsStream_ = nullptr;
    std::array<std::uint8_t, 16> transportId_{};
    std::int32_t compressionLimit_ = kDefaultCompressionLimit;
    // The compressor's output buffer: grows, never shrinks; used under the
    // connection's send lock only.
    std::unique_ptr<std::uint8_t[]> compressionBuffer_;
    std::size_t compressionBufferSize_ = 0;
    // Bytes a plain stream read took beyond what was asked, served to the
    // next reads first, so that a small frame needs one read instead of three.
    // Receive thread only.
    static constexpr std::size_t kReadAhead = 4096;
    std::unique_ptr<std::uint8_t[]> readAhead_;
    std::size_t aheadStart_ = 0;
    std::size_t aheadEnd_ = 0;
};

// The numeric address text of the transport's peer (dotted IPv4 or the IPv6
// form), empty when it cannot be read. Any thread.
wxString getAddressText(Transport& transport);
