#pragma once
// The byte stream under a TLS client session (TlsClientSession), supplied by
// the transport that owns the session: the TCP transport's socket, or the
// rendezvous transport's reliable-UDP link. Send and receive never wait;
// waiting is a call of its own, so that the session can wait without holding
// its lock and one thread's wait for data never holds up another's write.
//
// Threads: called by the session on whichever thread is inside it (connect,
// listener, receive, send or shutdown thread), possibly two at once (one
// waiting while the other sends); implementations are thread-safe.

#include <chrono>
#include <cstddef>

class TlsLink {
public:
    virtual ~TlsLink() = default;

    // Library conventions: the number of bytes moved; MBEDTLS_ERR_SSL_WANT_WRITE
    // (send) or MBEDTLS_ERR_SSL_WANT_READ (receive) when nothing can move now;
    // receive gives 0 at the end of the stream; other failures are negative
    // MBEDTLS_ERR_NET_* codes.
    virtual int tlsLinkSend(const unsigned char* data, std::size_t length) = 0;
    virtual int tlsLinkRecv(unsigned char* data, std::size_t length) = 0;

    // Waits at most timeout until the stream can be read (or written): 1 when
    // it can, or when it failed or ended (the next call reports that); 0 when
    // the time ran out; a negative library code when the owner has given the
    // stream up (closing, or a set-up that was abandoned), so that no caller
    // waits any longer.
    virtual int tlsLinkWait(bool forWrite, std::chrono::milliseconds timeout) = 0;
};
