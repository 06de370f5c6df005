#include "ControlChannelFixture.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <thread>

#include "control/EndpointFiles.h"
#include "control/IPCRequestLine.h"
#include "control/ListenFor.h"
#include "events/SyncClass.h"

void ControlChannelTest::SetUp()
{
    // mkdtemp() writes the final name into this buffer, so it must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/bcipc-test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // Other users (the unprivileged peer of the privilege tests) reach the socket through it.
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
}

void ControlChannelTest::TearDown()
{
    // The server goes first, while its endpoint files and the event loop still exist.
    server_.reset();
    EndpointFiles::removeTree(wxString::FromUTF8(dir_));
    EventLoopTest::TearDown();
}

PosixIPCServer::Options ControlChannelTest::options() const
{
    PosixIPCServer::Options o;
    o.endpoints.requestPipe = wxString::FromUTF8(path("bcclient"));
    o.endpoints.responsePipe = wxString::FromUTF8(path("bcclient_response"));
    o.endpoints.socketDirectory = wxString::FromUTF8(path("bcclient_ipc"));
    return o;
}

ControlClient ControlChannelTest::client() const
{
    return ControlClient(path("bcclient_ipc"), path("bcclient"), path("bcclient_response"));
}

void ControlChannelTest::startServer(PosixIPCServer::Options o, bool waitForSocket)
{
    server_ = std::make_unique<PosixIPCServer>(nullptr, false, std::move(o));
    IPCCommandTable& commands = server_->commands();
    commands.add("ECHO", [](IPCCommandContext& c) { return c.line.received(); });
    commands.add("COUNT", [this](IPCCommandContext&) {
        ++counted_;
        return wxString("OK");
    });
    commands.add("BIG", [this](IPCCommandContext&) { return wxString(bigAnswerSize_, 'x'); });
    // WAIT,<kind>,<address>,<connection id>: a device waiter, as USE registers one.
    commands.add("WAIT", [this](IPCCommandContext& c) {
        unsigned long kind = 0, address = 0, connection = 0;
        c.line.a1().ToULong(&kind);
        c.line.a2().ToULong(&address);
        c.line.a3().ToULong(&connection);
        c.sync.setListener(c.server.addListener(static_cast<std::uint32_t>(address),
                                                static_cast<std::uint16_t>(connection),
                                                static_cast<std::int32_t>(kind)));
        ++waitsRegistered_;
        return wxString("OK");
    });
    // WAITLIST,<serial>: a reverse-client waiter, as LIST REVERSE registers one.
    commands.add("WAITLIST", [this](IPCCommandContext& c) {
        ListenFor* waiter = ListenFor::forReverseClients(c.line.a1());
        c.server.addWaiter(waiter);
        c.sync.setListener(waiter);
        ++waitsRegistered_;
        return wxString("OK");
    });
    for (const char* word : {"CONFIG_WRITE_STRING", "CONFIG_WRITE_BOOL", "CONFIG_WRITE_INT", "CONFIG_READ_STRING",
                             "EVT", "DELETE_CONFIG_ON_EXIT", "CLEAR LOG", "CUSTOM EVENT", "EXIT"}) {
        commands.add(word, [this](IPCCommandContext&) {
            ++privilegedRuns_;
            return wxString("OK");
        });
    }
    ASSERT_TRUE(server_->start());
    if (waitForSocket) {
        ASSERT_TRUE(client().waitForSocket());
    }
}

ControlClient::Reply ControlChannelTest::run(const std::function<ControlClient::Reply()>& call,
                                             std::chrono::milliseconds deadline)
{
    std::atomic<bool> done{false};
    ControlClient::Reply reply;
    std::thread worker([&] {
        reply = call();
        done = true;
        TestEventLoop::wake();
    });
    // A time-out must not return from here, because the worker still has to be joined.
    EXPECT_TRUE(TestEventLoop::pumpUntil([&] { return done.load(); }, deadline));
    worker.join();
    return reply;
}

bool ControlChannelTest::pumpUntilCount(const std::atomic<int>& counter, int n)
{
    // Compares with >=, since the counter may pass n between two looks.
    return TestEventLoop::pumpUntil([&] { return counter.load() >= n; });
}
