#pragma once
// The protocol handler's link to a real Connection: the hello fields and the
// current server name through the connection's guarded getters, the
// transport's address, and the connection's send queue.
// Threads: as ProtocolLink; the connection outlives its handler and link.

#include "connection/ProtocolLink.h"

class Connection;

class ConnectionLink : public ProtocolLink {
public:
    explicit ConnectionLink(Connection& connection) : connection_(connection) {}

    std::uint16_t connectionId() const override;
    wxString serverSerial() const override;
    wxString serverName() const override;
    wxString serverInterfaceName() const override;
    wxString serverHostname() const override;
    std::uint8_t serverMajor() const override;
    std::uint8_t serverMinor() const override;
    std::uint8_t serverRevision() const override;
    std::array<std::uint8_t, 16> uuid() const override;
    bool uaspSupported() const override;
    wxString transportHost() const override;
    int transportPort() const override;
    wxString transportAddressText() const override;
    void queueTxMsg(MessagePtr msg) override;

private:
    Connection& connection_;
};
