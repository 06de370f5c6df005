// The bridge's requests that skip the send thread: they keep their place on
// the wire behind a write of the send thread that is under way, and a server
// that stops reading never holds the bridge's thread. A transport that holds
// one chosen write, and a server whose reading can be stopped, fix the order
// of the threads.

#include "ConnectionFixture.h"
#include "connection/FrameHeader.h"
#include "connection/MessageTypes.h"
#include "connection/ProtocolMessage.h"
#include "support/Gate.h"
#include "support/HoldPoint.h"
#include "support/ParkedThread.h"

#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <thread>

namespace {

using namespace std::chrono_literals;
using State = ConnectionEvent;

// A request of the bridge with its own request id and incompressible bytes.
MessagePtr request(std::uint32_t requestId, std::uint32_t payload)
{
    MessagePtr m = allocateMessage(MSG_BULK_INT_TRANSFER, payload);
    m->setRequestId(requestId);
    std::mt19937 random(requestId);
    for (std::uint8_t& b : m->payload())
        b = static_cast<std::uint8_t>(random());
    return m;
}

// Waits, before its first byte, in the write of the next frame that carries
// an uncompressed message of one size.
class HeldWriteTransport : public TCPTransport {
public:
    HeldWriteTransport(Application* app, const wxString& host, int port) : TCPTransport(-1, app, host, port, false) {}

    ssize_t sendTwo(const void* first, std::size_t firstLength, const void* second, std::size_t secondLength,
                    bool more) override
    {
        hold.passIf([&] { return firstLength == FrameHeader::kSize && secondLength == heldSize_; });
        return TCPTransport::sendTwo(first, firstLength, second, secondLength, more);
    }

    void holdFrameOf(std::size_t messageSize)
    {
        heldSize_ = messageSize;
        hold.arm();
    }

    HoldPoint hold;

private:
    std::atomic<std::size_t> heldSize_{0};
};

class DirectSendTest : public ConnectionFixture {
protected:
    // A connection whose pings and silence checks stay out of the test's
    // way, logged in and past its hello.
    HeldWriteTransport* connectHeld(std::uint16_t id)
    {
        app.presetLong("/Transport/PingInterval", 255);
        app.presetLong("/Transport/PingTimeout", 255);
        auto* transport = new HeldWriteTransport(&app, "127.0.0.1", server->port());
        Connection::Timing slow = timing();
        slow.second = 1s;
        connections[id] = std::make_unique<Connection>(id, &app, &bridgeSlot, transport, "direct", slow);
        connections[id]->startConnectThread();
        EXPECT_TRUE(waitForState(id, State::STATE_CONNECTED | State::STATE_HELLO_HANDLED));
        EXPECT_TRUE(server->waitFor(kFakeClientReady, 5s));
        return transport;
    }

    // The request ids of the bridge's requests as the server read them.
    std::vector<std::uint32_t> requestIds() const
    {
        std::vector<std::uint32_t> ids;
        for (const FakeServer::Received& r : server->received())
            if (r.message.type == MSG_BULK_INT_TRANSFER)
                ids.push_back(r.message.requestId);
        return ids;
    }

    // Sends through the bridge's path: a hold, then the send.
    static void bridgeSend(Connection& c, MessagePtr message)
    {
        ASSERT_TRUE(c.holdForSend());
        c.sendHeld(std::move(message));
    }
};

TEST_F(DirectSendTest, ADirectSendKeepsItsPlaceBehindTheSendThreadsWrite)
{
    constexpr std::uint32_t kHeldPayload = 200; // sent uncompressed
    startServer();
    HeldWriteTransport* transport = connectHeld(1);
    Connection& c = *connections[1];

    transport->holdFrameOf(ProtocolMessage::kHeaderSize + kHeldPayload);
    c.queueTxMsg(request(1, kHeldPayload));
    ASSERT_TRUE(transport->hold.waitUntilHeld()) << "the send thread never wrote the first request";

    // The send thread is inside its write, with nothing left queued.
    std::atomic<pid_t> tid{0};
    std::atomic<bool> returned{false};
    std::thread bridge([&] {
        tid = ParkedThread::self();
        bridgeSend(c, request(2, 64));
        returned = true;
    });
    // Settled: queued behind the write (returned) or waiting for its turn.
    ParkedThread::waitUntilParkedIn(tid, c, [&] { return returned.load(); });
    transport->hold.release();
    bridge.join();

    ASSERT_TRUE(TestEventLoop::pumpUntil([&] { return requestIds().size() == 2; }, 10s));
    EXPECT_EQ(requestIds(), (std::vector<std::uint32_t>{1, 2}));
}

TEST_F(DirectSendTest, AServerThatStopsReadingNeverHoldsTheBridgesThread)
{
    // More than the socket buffers of both ends can hold.
    constexpr std::uint32_t kCount = 48;
    constexpr std::uint32_t kPayload = 1024 * 1024;
    FakeServer::Options o;
    o.recordPayloadsUpTo = 0;
    startServer(o);
    // Shared with the server's reader thread, which outlives this body.
    auto gate = std::make_shared<Gate>();
    server->setObserver([gate](const FakeServer::Received& r) {
        if (r.message.type == MSG_BULK_INT_TRANSFER)
            gate->pass();
    });
    connectHeld(1);
    Connection& c = *connections[1];

    std::atomic<bool> done{false};
    std::thread bridge([&] {
        for (std::uint32_t id = 1; id <= kCount; ++id)
            bridgeSend(c, request(id, kPayload));
        done = true;
    });
    EXPECT_TRUE(TestEventLoop::pumpUntil([&] { return done.load(); }, 20s)) << "the bridge's thread was held";
    gate->open();
    bridge.join();

    // Nothing was lost or reordered on the way.
    ASSERT_TRUE(TestEventLoop::pumpUntil([&] { return requestIds().size() == kCount; }, 30s));
    std::vector<std::uint32_t> expected(kCount);
    for (std::uint32_t i = 0; i < kCount; ++i)
        expected[i] = i + 1;
    EXPECT_EQ(requestIds(), expected);
}

} // namespace
