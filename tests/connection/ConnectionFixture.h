#pragma once
// Shared pieces of the connection tests: a log capture that also keeps the
// function each record came from, the connection states as reported, and
// a fixture that makes real connections to a fake server over loopback with
// shortened waits ("seconds" of 50 ms) and closes and deletes them the way
// the connection manager does. Main (test) thread only.

#include "connection/BridgeSlot.h"
#include "connection/Connection.h"
#include "connection/TCPTransport.h"
#include "events/ConnectionEvent.h"
#include "events/EventBus.h"
#include "events/EventIds.h"
#include "support/FakeServer.h"
#include "support/TestApplication.h"
#include "support/TestEventLoop.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

class FunctionLogCapture : public LogCapture {
public:
    struct Record {
        wxLogLevel level;
        wxString text;
        std::string function;
    };
    const std::vector<Record>& records() const { return records_; }
    // Records containing the text, from the function when one is given.
    std::size_t count(const wxString& text, const std::string& function = {}, int level = -1) const;

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;

private:
    std::vector<Record> records_;
};

class ConnectionFixture : public EventLoopTest {
protected:
    static constexpr std::chrono::milliseconds kSecond{50};

    ConnectionFixture();
    ~ConnectionFixture() override;

    Connection::Timing timing() const;
    // A fake server on 127.0.0.1 with the options given; started.
    FakeServer& startServer(FakeServer::Options options = {});
    // A connection (not yet connected transport) to host:port, its connect
    // thread started.
    Connection* connectTo(std::uint16_t id, const wxString& host, int port, const wxString& text = "test entry");
    // A socket connected to 127.0.0.1:port, or -1.
    static int connectedSocket(std::uint16_t port);
    // A connection around a socket already connected to the server.
    Connection* adopt(std::uint16_t id, int socket, const wxString& host, int port);

    // The states reported for the connection, in order.
    std::vector<std::int32_t> states(std::uint16_t id) const;
    // The last ConnectionEvent reported for it.
    ConnectionEvent lastEvent(std::uint16_t id) const;
    bool waitForState(std::uint16_t id, std::int32_t state,
                      std::chrono::milliseconds deadline = std::chrono::milliseconds(10000));
    // Posts EVENT_CLOSE_CONNECTION for the id and waits for its closed report.
    bool close(std::uint16_t id);
    // Deletes a connection that has reported itself closed.
    void release(std::uint16_t id);

    TestApplication app;
    BridgeSlot bridgeSlot;
    std::unique_ptr<FakeServer> server;
    EventRecorder recorder{EVENT_CONNECTION_STATE, EVENT_CLOSE_CONNECTION, EVENT_BIND_PROTOCOL_HANDLER,
                           EVENT_DEVICE_STATE};
    FunctionLogCapture log;
    std::map<std::uint16_t, std::unique_ptr<Connection>> connections;
};
