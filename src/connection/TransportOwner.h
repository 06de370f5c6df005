#pragma once
// What a Transport needs to know of the connection that owns it: the id for
// its log lines, the stop request and end flags of the receive and send
// threads, the connected bit of the state, and where to report a message too
// big to send. Connection implements it; tests use a stand-in.
// Every operation is called from the connection's receive, send, main or
// request threads at any time, so implementations must be thread-safe
// (atomics or the owner's own locks).

#include <cstdint>

class TransportOwner {
public:
    virtual ~TransportOwner() = default;

    // The connection id printed in the transport's log lines.
    virtual std::uint16_t getConnectionId() const = 0;
    // The connection is stopping its receive thread: the framed reader gives up.
    virtual bool isRxStopRequested() const = 0;
    // The receive thread has ended: a failed write is not logged.
    virtual bool hasRxEnded() const = 0;
    // The send thread has ended: a failed read is not logged.
    virtual bool hasTxEnded() const = 0;
    // The connection ended in an error (a message too big to send).
    virtual void setError() = 0;
    // The connection's state value; bit 0 (1) is set while it is connected.
    virtual std::int32_t getState() const = 0;
};
