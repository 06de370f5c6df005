/*
 * Runs real connections against a fake server and judges them by the events they report. connectTo
 * and adopt store each Connection in the map under its id and start it; states and lastEvent then
 * read its reports back from the recorder. waitForState runs the event loop until a wanted report
 * is there, and close builds on it. A connection has to report itself closed before release or the
 * destructor deletes it, and the server stops last.
 */
#include "ConnectionFixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

void FunctionLogCapture::DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info)
{
    // A record may carry no function name, and a std::string must not be built from a null
    // pointer.
    records_.push_back(Record{level, msg, info.func ? info.func : ""});
    LogCapture::DoLogRecord(level, msg, info);
}

// An empty function and a negative level each match everything. Level 0 can't serve as "any",
// since it is wxLOG_FatalError.
std::size_t FunctionLogCapture::count(const wxString& text, const std::string& function, int level) const
{
    std::size_t n = 0;
    for (const Record& r : records_)
        if (r.text.Contains(text) && (function.empty() || r.function == function) &&
            (level < 0 || r.level == static_cast<wxLogLevel>(level)))
            ++n;
    return n;
}

ConnectionFixture::ConnectionFixture()
{
    // Pings every "second", silence given up after ten of them.
    app.presetLong("/Transport/PingInterval", 1);
    app.presetLong("/Transport/PingTimeout", 10);
}

// Closing leaves the map unchanged, so the loop may call it while iterating. A close that times
// out is not reported here, and the connection is deleted all the same.
ConnectionFixture::~ConnectionFixture()
{
    // Whatever a test left open is closed the normal way first.
    for (auto& [id, c] : connections)
        if (c && lastEvent(id).state != ConnectionEvent::STATE_CLOSED)
            close(id);
    connections.clear();
    if (server)
        server->stop();
}

Connection::Timing ConnectionFixture::timing() const
{
    Connection::Timing t;
    t.second = kSecond;
    t.connectErrorCloseDelay = std::chrono::milliseconds(150);
    return t;
}

// Uses EXPECT because ASSERT can't be used in a function that returns a value. A second call
// destroys the earlier server, so references to it end there.
FakeServer& ConnectionFixture::startServer(FakeServer::Options options)
{
    server = std::make_unique<FakeServer>(std::move(options));
    EXPECT_TRUE(server->start()) << server->lastError();
    return *server;
}

Connection* ConnectionFixture::connectTo(std::uint16_t id, const wxString& host, int port, const wxString& text)
{
    auto* transport = new TCPTransport(-1, &app, host, port, false);
    transport->setConnectTimeout(std::chrono::milliseconds(2000));
    auto c = std::make_unique<Connection>(id, &app, &bridgeSlot, transport, text, timing());
    // Taken before the move, which leaves c empty.
    Connection* raw = c.get();
    // An id already in the map has its former connection destroyed by this assignment.
    connections[id] = std::move(c);
    raw->startConnectThread();
    return raw;
}

Connection* ConnectionFixture::adopt(std::uint16_t id, int socket, const wxString& host, int port)
{
    auto* transport = new TCPTransport(socket, &app, host, port, false);
    auto c = std::make_unique<Connection>(id, &app, &bridgeSlot, transport, "accepted", timing());
    Connection* raw = c.get();
    connections[id] = std::move(c);
    {
        // startConnection is called with the state lock held, and the block lets go of it before
        // returning.
        std::lock_guard<std::mutex> lock(raw->getStateLock());
        raw->startConnection();
    }
    return raw;
}

std::vector<std::int32_t> ConnectionFixture::states(std::uint16_t id) const
{
    std::vector<std::int32_t> out;
    for (std::size_t i = 0; i < recorder.size(); ++i) {
        ConnectionEvent e;
        if (recorder.at(i).GetId() == EVENT_CONNECTION_STATE && recorder.payload(i, e) && e.connectionId == id)
            out.push_back(e.state);
    }
    return out;
}

// Without a report for the id the result is a default-constructed event.
ConnectionEvent ConnectionFixture::lastEvent(std::uint16_t id) const
{
    ConnectionEvent last;
    for (std::size_t i = 0; i < recorder.size(); ++i) {
        ConnectionEvent e;
        if (recorder.at(i).GetId() == EVENT_CONNECTION_STATE && recorder.payload(i, e) && e.connectionId == id)
            last = e;
    }
    return last;
}

bool ConnectionFixture::waitForState(std::uint16_t id, std::int32_t state, std::chrono::milliseconds deadline)
{
    // Searches the whole history, not just the current state: after reports 4 and 3, waiting for 4
    // succeeds at once. An id used again also matches the reports of its earlier connection.
    return TestEventLoop::pumpUntil(
        [&] {
            for (std::int32_t s : states(id))
                if (s == state)
                    return true;
            return false;
        },
        deadline);
}

bool ConnectionFixture::close(std::uint16_t id)
{
    queueLong(EVENT_CLOSE_CONNECTION, id);
    return waitForState(id, ConnectionEvent::STATE_CLOSED);
}

void ConnectionFixture::release(std::uint16_t id)
{
    connections.erase(id);
}

// The caller owns the returned descriptor. If socket itself fails, connect fails on the -1 and the
// result is -1 as well.
int ConnectionFixture::connectedSocket(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}
