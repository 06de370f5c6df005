// A flood of servers connecting in while the main thread handles none of
// their announcements: the listener drops those beyond its bound (closing
// their sockets) instead of waiting, so it goes on accepting and a stop that
// comes meanwhile still ends. In a private network namespace, so the real
// port is free.

#include "connection/LookupService.h"
#include "connection/Transport.h"
#include "events/EventIds.h"
#include "events/LookupStateChangePayload.h"
#include "lookup/ReverseLookupService.h"
#include "support/NetNamespaceTest.h"
#include "support/Sandbox.h"
#include "support/TestApplication.h"
#include "support/TestEventLoop.h"

#include <arpa/inet.h>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A client connected to the loopback port, waiting at most for its place in
// the listener's backlog.
int connectTo(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
}

// Connections waiting in the accept queue of this thread's IPv4 listener
// on the port (the kernel's socket table shows them as its receive queue).
std::size_t acceptQueueLength(std::uint16_t port)
{
    std::ifstream table("/proc/thread-self/net/tcp");
    std::string line;
    std::getline(table, line); // the column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        const auto colon = local.find(':');
        if (state != "0A" || colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port)
            continue;
        return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    return 0;
}

// Whether the other end has closed the connection.
bool closedByPeer(int fd)
{
    char b;
    return ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

class AnnouncementFloodTest : public NetNamespaceTest {
protected:
    void TearDown() override
    {
        for (int fd : clients_)
            ::close(fd);
        NetNamespaceTest::TearDown();
    }

    std::size_t closedClients() const
    {
        std::size_t n = 0;
        for (int fd : clients_)
            n += closedByPeer(fd);
        return n;
    }

    TestApplication app_;
    LogCapture log_;
    std::vector<int> clients_;
};

TEST_F(AnnouncementFloodTest, ServersBeyondTheBoundAreDroppedAndTheStopStillEnds)
{
    EventRecorder found({EVENT_SERVER_FOUND}, false);
    ReverseListenerService::Options o;
    o.passLength = 50ms;
    ReverseLookupService reverse(&app_, o);
    reverse.start();
    ASSERT_TRUE(TestEventLoop::pumpUntil([&] { return log_.countContaining("listening on port 7573") == 1; }));

    // Fewer than the listener's backlog: a held listener holds no connect.
    constexpr std::size_t kExtra = 8;
    const std::size_t bound = LookupService::kMaxUnhandledAnnouncements;
    // Those within the bound one at a time, so that no connect has to be
    // repeated on a full backlog; the rest at once (they fit in it).
    for (std::size_t i = 0; i < bound + kExtra; ++i) {
        if (i < bound)
            Sandbox::waitUntil([] { return acceptQueueLength(ReverseLookupService::kDefaultPort) == 0; }, 10s, 1ms);
        clients_.push_back(connectTo(ReverseLookupService::kDefaultPort));
    }
    // Nothing is handled meanwhile: the servers beyond the bound are let go.
    const bool dropped = Sandbox::waitUntil([&] { return closedClients() == kExtra; }, 10s);
    EXPECT_TRUE(dropped) << closedClients() << " of the servers beyond the bound were let go";
    // Takes over the announced transports; the recorded copies let go of
    // their events' places in the bound.
    std::size_t announced = 0;
    auto takeAnnounced = [&] {
        for (std::size_t i = 0; i < found.size(); ++i) {
            LookupStateChangePayload p;
            ASSERT_TRUE(found.payload(i, p));
            std::unique_ptr<Transport> transport(p.transport);
            EXPECT_EQ(p.service, &reverse);
        }
        announced += found.size();
        found.clear();
    };
    if (!dropped) {
        // A listener held at the bound goes on, so the stop below ends.
        TestEventLoop::pumpEvents();
        takeAnnounced();
    }
    reverse.unbindEvents();
    reverse.stop();
    EXPECT_FALSE(reverse.isRunning());

    // The announced ones arrive once the main thread handles its events.
    EXPECT_TRUE(found.waitFor(EVENT_SERVER_FOUND, bound));
    TestEventLoop::pumpEvents();
    takeAnnounced();
    EXPECT_EQ(announced, bound);
    EXPECT_EQ(log_.countContaining("later ones are dropped"), 1u);
}

} // namespace
