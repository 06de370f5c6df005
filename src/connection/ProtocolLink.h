#pragma once
// What a protocol handler needs from the server connection it serves: the
// fields that the connection's hello hand-over fixed, the current server name,
// the transport's address and the connection's send queue. The Connection
// provides it (ConnectionLink); tests provide a stand-in.
//
// Threads: every operation may be called from the main thread and from the
// protocol handler's thread at the same time. The hello fields are fixed
// before the handler exists; serverName() is guarded by the implementation,
// since the main thread renames the server on a configuration change.

#include "connection/ProtocolMessage.h"

#include <array>
#include <cstdint>
#include <wx/string.h>

class ProtocolLink {
public:
    virtual ~ProtocolLink() = default;

    virtual std::uint16_t connectionId() const = 0;
    virtual wxString serverSerial() const = 0;
    // The current name (from the hello or the last configuration change).
    virtual wxString serverName() const = 0;
    virtual wxString serverInterfaceName() const = 0;
    // The host name the hello gave, possibly empty.
    virtual wxString serverHostname() const = 0;
    virtual std::uint8_t serverMajor() const = 0;
    virtual std::uint8_t serverMinor() const = 0;
    virtual std::uint8_t serverRevision() const = 0;
    // The server connection's id from the hello.
    virtual std::array<std::uint8_t, 16> uuid() const = 0;
    virtual bool uaspSupported() const = 0;

    // The transport's host name text, port and numeric peer address.
    virtual wxString transportHost() const = 0;
    virtual int transportPort() const = 0;
    virtual wxString transportAddressText() const = 0;

    // Appends msg to the connection's send queue. Never blocks for long.
    virtual void queueTxMsg(MessagePtr msg) = 0;
};
