#pragma once
// Connecting a socket to a server by name and port with a time-out, for the
// TCP transport: a plain connection tries every address the name resolves
// to; the TLS one connects as the library's own connect does, into its
// socket context.
//
// Threads: no state; any thread (the connect thread of a transport).

#include <chrono>
#include <cstdint>
#include <functional>
#include <mbedtls/net_sockets.h>
#include <wx/string.h>

struct addrinfo;

class TcpConnector {
public:
    // A connected blocking socket (close-on-exec, no delay) to host and
    // port, each address waiting at most timeout; -1 when none connected,
    // with failure set when the name did not resolve.
    static int connectPlain(const wxString& host, int port, std::chrono::milliseconds timeout, wxString& failure);

    // Connects a socket to host and port (protocol MBEDTLS_NET_PROTO_TCP or
    // _UDP) into context, waiting at most timeoutMs (0: no limit) for a
    // connect in progress; once one was in progress no later address is
    // tried. The library's code, 0 on success (the socket is then blocking).
    // givenUp, when set, ends a wait at once.
    static int netConnectWithTimeout(mbedtls_net_context* context, const char* host, const char* port, int protocol,
                                     std::uint32_t timeoutMs, const std::function<bool()>& givenUp = {});

    // The host as the resolver wants it: "[::1]" names the address ::1.
    static wxString withoutBrackets(const wxString& host);

private:
    // One address of the list: a connected blocking socket, or -1.
    static int connectAddress(const addrinfo& address, std::chrono::milliseconds timeout);
};
