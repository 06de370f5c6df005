// Hostile local input on the control channel; after each, a request still
// gets its answer.

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

#include "ControlChannelFixture.h"

class HostileInputTest : public ControlChannelTest {
protected:
    void expectStillAnswering()
    {
        EXPECT_EQ(ask("COUNT").answer, "OK");
        EXPECT_EQ(askPipe("COUNT").answer, "OK");
    }
};

TEST_F(HostileInputTest, OversizedRequestWithoutDelimiterIsDropped)
{
    startServer();
    LogCapture log;
    const int fd = client().connectSocket();
    ASSERT_GE(fd, 0);
    // The server stops reading after 64 KiB; the rest cannot be sent.
    run([&] {
        ControlClient::sendAll(fd, std::string(1 << 20, 'A'));
        return ControlClient::Reply();
    });
    EXPECT_TRUE(ControlClient::peerClosed(fd, std::chrono::seconds(10)));
    ::close(fd);
    expectStillAnswering();
    EXPECT_EQ(log.countContaining("IPC Server dropped a local request longer than 65536 bytes"), 1u);
}

TEST_F(HostileInputTest, RequestAtTheLimitIsServed)
{
    startServer();
    const std::string atLimit = "ECHO," + std::string(64 * 1024 - 5, 'e');
    EXPECT_EQ(ask(atLimit).answer, atLimit);
    const ControlClient::Reply over = ask(atLimit + "e");
    EXPECT_TRUE(over.closed);
    EXPECT_EQ(over.answer, "");
    expectStillAnswering();
}

TEST_F(HostileInputTest, IdleConnectionsCannotLockOthersOut)
{
    startServer();
    LogCapture log;
    std::vector<int> idle;
    for (int i = 0; i < 200; ++i) {
        const int fd = client().connectSocket();
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    // All 200 stay open on this side while a request is served.
    expectStillAnswering();
    // The server kept at most 64 of them: the older ones were dropped.
    int dropped = 0;
    for (int fd : idle)
        dropped += ControlClient::peerClosed(fd, std::chrono::milliseconds(0)) ? 1 : 0;
    EXPECT_GE(dropped, 200 - 64);
    for (int fd : idle)
        ::close(fd);
    EXPECT_EQ(counted_.load(), 2);
    // One line for the whole burst, not one a connection.
    EXPECT_EQ(log.countContaining("IPC Server dropped an idle local connection"), 1u);
}

TEST_F(HostileInputTest, ConnectionsBusyWithRequestsAreNotDroppedButNewOnesRefused)
{
    PosixIPCServer::Options o = options();
    o.maxSocketClients = 3;
    o.waiterTimeout = std::chrono::seconds(60);
    startServer(o);
    // Three requests wait on their waiters: the channel is full of work.
    std::vector<std::thread> workers;
    std::vector<ControlClient::Reply> replies(3);
    for (int i = 0; i < 3; ++i)
        workers.emplace_back([&, i] { replies[i] = client().request("WAIT,0,7,1"); });
    ASSERT_TRUE(pumpUntilCount(waitsRegistered_, 3));
    LogCapture log;
    const ControlClient::Reply refused = ask("COUNT");
    // Told why, instead of a bare close.
    EXPECT_EQ(refused.answer, "ERROR: Too many local connections, try again later");
    EXPECT_EQ(counted_.load(), 0);
    EXPECT_EQ(log.countContaining("IPC Server refused a local connection"), 1u);
    // The pipes still serve.
    EXPECT_EQ(askPipe("COUNT").answer, "OK");
    server_->stop();
    for (auto& w : workers)
        w.join();
}

TEST_F(HostileInputTest, RandomBytesGetSomeAnswerOrNone)
{
    startServer();
    std::mt19937 random(20261221);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 20; ++round) {
        std::string garbage(1 + random() % 5000, '\0');
        for (char& c : garbage)
            c = static_cast<char>(byte(random));
        const ControlClient::Reply socketReply = ask(garbage);
        EXPECT_TRUE(socketReply.closed) << round;
        // A newline in the garbage ends the pipe line early; that is its request.
        const ControlClient::Reply pipeReply = askPipe(garbage);
        EXPECT_TRUE(pipeReply.closed) << round;
    }
    expectStillAnswering();
}

TEST_F(HostileInputTest, EmbeddedZeroBytesEndTheRequest)
{
    startServer();
    EXPECT_EQ(ask(std::string("ECHO,a\0CONFIG_WRITE_STRING,x", 28)).answer, "ECHO,a");
    EXPECT_EQ(askPipe(std::string("ECHO,b\0hidden\n", 14)).answer, "ECHO,b");
    EXPECT_EQ(ask(std::string("\0COUNT", 6)).answer, "ERROR: Unknown IPC request \"\"");
    EXPECT_EQ(counted_.load(), 0);
    expectStillAnswering();
}

TEST_F(HostileInputTest, InvalidUtf8IsAnEmptyRequest)
{
    startServer();
    EXPECT_EQ(ask("COUNT\xff\xfe").answer, "ERROR: Unknown IPC request \"\"");
    EXPECT_EQ(counted_.load(), 0);
    expectStillAnswering();
}

TEST_F(HostileInputTest, PipeWriterThatClosesWithoutWritingIsLogged)
{
    startServer();
    LogCapture log;
    for (std::size_t i = 1; i <= 3; ++i) {
        const int fd = client().writeRequestPipe("");
        ASSERT_GE(fd, 0);
        ::close(fd);
        // Awaited before the next writer comes: writers that open while the
        // server still holds the pipe from the last one share its reading.
        // The line is logged once the server has let go of that pipe.
        EXPECT_TRUE(TestEventLoop::pumpUntil([&] { return log.countContaining("IPC Server fgets failed") >= i; }));
    }
    expectStillAnswering();
    EXPECT_EQ(log.countContaining("IPC Server fgets failed"), 3u);
}

TEST_F(HostileInputTest, SocketClientThatLeavesBeforeTheAnswerIsLogged)
{
    startServer();
    LogCapture log;
    std::atomic<int> dispatched{0};
    int fd = -1;
    server_->commands().add("LEAVE", [&](IPCCommandContext&) {
        // The client is gone by the time the answer is sent.
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        ++dispatched;
        return wxString(1 << 20, 'z');
    });
    fd = client().connectSocket();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(ControlClient::sendAll(fd, "LEAVE\x04"));
    ASSERT_TRUE(pumpUntilCount(dispatched, 1));
    expectStillAnswering();
    EXPECT_TRUE(
        TestEventLoop::pumpUntil([&] { return log.countContaining("Failed to write ipc local response") == 1; }));
}
