// A connection whose threads the system refuses: at the connect, at the
// start of its send, receive, message and ping threads, and at the making of
// its protocol handler. Each time the connection closes with a log line and
// reports itself closed; the process goes on and the next connection works.

#include "ConnectionFixture.h"
#include "support/ThreadStartRefusal.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using State = ConnectionEvent;

class ThreadRefusalTest : public ConnectionFixture {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to refuse thread starts";
        startServer();
    }

    // A connection made afterwards is served as ever.
    void expectTheNextConnectionWorks(std::uint16_t id)
    {
        connectTo(id, "127.0.0.1", server->port());
        EXPECT_TRUE(waitForState(id, State::STATE_CONNECTED | State::STATE_HELLO_HANDLED)) << "the process went on";
    }
};

TEST_F(ThreadRefusalTest, NoConnectThreadClosesTheConnection)
{
    {
        ThreadStartRefusal refusal;
        ASSERT_TRUE(refusal.active());
        connectTo(1, "127.0.0.1", server->port());
    }
    ASSERT_TRUE(waitForState(1, State::STATE_CLOSED));
    EXPECT_TRUE(lastEvent(1).error);
    EXPECT_EQ(log.count("Connection 1 closes: no connect thread for it", "", wxLOG_Error), 1u);
    release(1);
    expectTheNextConnectionWorks(2);
}

TEST_F(ThreadRefusalTest, NoThreadsForAConnectedSocketCloseTheConnection)
{
    const int fd = connectedSocket(server->port());
    ASSERT_GE(fd, 0);
    {
        ThreadStartRefusal refusal;
        ASSERT_TRUE(refusal.active());
        adopt(1, fd, "127.0.0.1", server->port());
    }
    ASSERT_TRUE(waitForState(1, State::STATE_CLOSED));
    EXPECT_EQ(states(1), (std::vector<std::int32_t>{State::STATE_CONNECTED, State::STATE_CLOSED}));
    EXPECT_EQ(log.count("Connection 1 closes: no send thread for it", "", wxLOG_Error), 1u);
    // Nothing was sent: the login goes only with every thread running.
    EXPECT_EQ(server->count(kFakeLogin), 0u);
    release(1);
    expectTheNextConnectionWorks(2);
}

TEST_F(ThreadRefusalTest, NoThreadForTheProtocolHandlerClosesTheConnection)
{
    const int fd = connectedSocket(server->port());
    ASSERT_GE(fd, 0);
    adopt(1, fd, "127.0.0.1", server->port());
    {
        // The hand-over makes the handler on this thread, while it runs the
        // events below.
        ThreadStartRefusal refusal;
        ASSERT_TRUE(refusal.active());
        ASSERT_TRUE(waitForState(1, State::STATE_CLOSED));
    }
    EXPECT_EQ(log.count("Connection 1: no thread for its protocol handler", "", wxLOG_Error), 1u);
    EXPECT_EQ(server->count(kFakeClientReady), 0u);
    release(1);
    expectTheNextConnectionWorks(2);
}

} // namespace
