// The control socket under load from local users: answers a peer does not
// take, the share of slots each other user gets, and the repeated log lines
// that refusals cause.

#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "ControlChannelFixture.h"
#include "control/RepeatedLogLine.h"

namespace {

using namespace std::chrono_literals;

constexpr uid_t NOBODY = 65534;
constexpr uid_t OTHER_USER = 65533;
constexpr char TOO_MANY[] = "ERROR: Too many local connections, try again later";

// Socket connections of another user, each with a request that waits on a
// waiter, held open by a forked child until the object goes.
class SlotHolder {
public:
    SlotHolder(const std::string& socketPath, uid_t uid, int connections)
    {
        // Made before the fork: after it, the child may only make system calls.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
        static constexpr char REQUEST[] = "WAIT,0,7,1\x04";
        pid_ = ::fork();
        if (pid_ != 0)
            return;
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)
            ::_exit(3);
        for (int i = 0; i < connections; ++i) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
                ::send(fd, REQUEST, sizeof REQUEST - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof REQUEST - 1))
                ::_exit(4);
        }
        for (;;)
            ::pause();
    }
    ~SlotHolder()
    {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

using ControlLoadTest = ControlChannelTest;

TEST_F(ControlLoadTest, AnswerNotTakenInTimeIsDroppedWithItsConnection)
{
    PosixIPCServer::Options o = options();
    o.answerDeadline = 200ms;
    startServer(o);
    LogCapture log;
    const int fd = client().connectSocket();
    ASSERT_GE(fd, 0);
    // A megabyte does not fit the socket's buffers: the peer has to read.
    ASSERT_TRUE(ControlClient::sendAll(fd, "BIG\x04"));
    EXPECT_TRUE(TestEventLoop::pumpUntil([&] { return log.countContaining("not taken within 200 ms") == 1; }));
    const ControlClient::Reply rest = run([&] {
        ControlClient::Reply r;
        const std::optional<std::string> read = ControlClient::readUntilClose(fd);
        r.closed = read.has_value();
        r.answer = read.value_or("");
        return r;
    });
    ::close(fd);
    EXPECT_TRUE(rest.closed) << "the server keeps the connection of an answer it dropped";
    EXPECT_LT(rest.answer.size(), bigAnswerSize_);
    EXPECT_EQ(ask("COUNT").answer, "OK");
}

TEST_F(ControlLoadTest, AnotherUserCannotTakeTheSlotsOfOthers)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as other users";
    struct Ask {
        uid_t uid; // 0: root, the server's own user here
        const char* answer;
    };
    const struct {
        const char* name;
        std::size_t maxSocketClients, privilegedReserve, maxClientsPerUser;
        std::vector<Ask> asks; // while NOBODY holds two slots
    } cases[] = {
        {"the reserve is root's", 4, 2, 8, {{NOBODY, TOO_MANY}, {OTHER_USER, TOO_MANY}, {0, "OK"}}},
        {"each user has a share", 6, 0, 2, {{NOBODY, TOO_MANY}, {OTHER_USER, "OK"}, {0, "OK"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PosixIPCServer::Options o = options();
        o.maxSocketClients = c.maxSocketClients;
        o.privilegedReserve = c.privilegedReserve;
        o.maxClientsPerUser = c.maxClientsPerUser;
        o.waiterTimeout = 60s;
        const int waitsBefore = waitsRegistered_.load();
        startServer(o);
        {
            SlotHolder holder(client().socketPath(), NOBODY, 2);
            ASSERT_TRUE(holder.started());
            ASSERT_TRUE(pumpUntilCount(waitsRegistered_, waitsBefore + 2));
            for (const Ask& a : c.asks) {
                const ControlClient::Reply reply = run(
                    [&] { return a.uid == 0 ? client().request("COUNT") : client().requestAs(a.uid, a.uid, "COUNT"); });
                EXPECT_EQ(reply.answer, a.answer) << "uid " << a.uid;
            }
        }
        server_.reset();
    }
}

TEST(RepeatedLogLineTest, OneLinePerIntervalCountingTheRepeats)
{
    RepeatedLogLine line(10s);
    const RepeatedLogLine::Clock::time_point start{};
    const struct {
        std::chrono::milliseconds at;
        unsigned long reported;
    } occurrences[] = {
        {0ms, 1}, {1000ms, 0}, {9999ms, 0}, {10000ms, 3}, {10500ms, 0}, {30000ms, 2}, {30001ms, 0},
    };
    for (const auto& o : occurrences)
        EXPECT_EQ(line.occurred(start + o.at), o.reported) << o.at.count() << " ms";
}

} // namespace
