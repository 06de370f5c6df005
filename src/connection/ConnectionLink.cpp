/*
 * Answers a ProtocolHandler's questions about its server by asking the Connection each time, so
 * the link keeps no copy that could go stale. The handler is built around a link of its own, which
 * it receives as a unique_ptr, while the link only refers to the connection.
 */
#include "connection/ConnectionLink.h"

#include "connection/Connection.h"
#include "connection/ProtocolHandler.h"
#include "connection/Transport.h"

// Kept here rather than with the handler, so that the handler's code does not
// depend on the connection's.
ProtocolHandler::ProtocolHandler(Connection& connection, BridgeSlot* bridgeSlot)
    : ProtocolHandler(std::make_unique<ConnectionLink>(connection), bridgeSlot)
{
}

// The handler comes back as a bare pointer from new, so the caller has to take ownership of it.
ProtocolHandler* createProtocolHandler(Connection& connection)
{
    return new ProtocolHandler(connection, connection.getBridgeSlot());
}

std::uint16_t ConnectionLink::connectionId() const
{
    return connection_.getConnectionId();
}
wxString ConnectionLink::serverSerial() const
{
    return connection_.getServerSerial();
}
wxString ConnectionLink::serverName() const
{
    return connection_.getServerName();
}
wxString ConnectionLink::serverInterfaceName() const
{
    return connection_.getServerInfo().interfaceName;
}
wxString ConnectionLink::serverHostname() const
{
    return connection_.getServerInfo().hostname;
}
std::uint8_t ConnectionLink::serverMajor() const
{
    return connection_.getServerInfo().serverMajor;
}
std::uint8_t ConnectionLink::serverMinor() const
{
    return connection_.getServerInfo().serverMinor;
}
std::uint8_t ConnectionLink::serverRevision() const
{
    return connection_.getServerInfo().serverRevision;
}
std::array<std::uint8_t, 16> ConnectionLink::uuid() const
{
    return connection_.getServerInfo().uuid;
}
bool ConnectionLink::uaspSupported() const
{
    return connection_.isUaspSupported();
}

// A connection without a transport gives an empty host here, port 0 and an empty address text
// below, so callers need no null check.
wxString ConnectionLink::transportHost() const
{
    Transport* t = connection_.getTransport();
    return t ? t->getHost() : wxString();
}

int ConnectionLink::transportPort() const
{
    Transport* t = connection_.getTransport();
    return t ? t->getPort() : 0;
}

wxString ConnectionLink::transportAddressText() const
{
    Transport* t = connection_.getTransport();
    return t ? getAddressText(*t) : wxString();
}

void ConnectionLink::queueTxMsg(MessagePtr msg)
{
    // Only queues the message: the connection's send thread writes it later, so the caller does
    // not wait for the server.
    connection_.queueTxMsg(std::move(msg));
}
