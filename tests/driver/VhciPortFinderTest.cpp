// The free-port search over the status files, played by the kernel stand-in
// with ports taken by devices attached over socket pairs.
#include "driver/VhciPortFinder.h"

#include "support/KernelStandIn.h"
#include "support/TestEventLoop.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A stand-in whose hubs have one port each, so that the search must move on
// from file to file; devices are attached without being enumerated.
class PortSearch : public ::testing::Test {
protected:
    static KernelStandIn::Options options(unsigned controllers, const char* release = "5.15.0")
    {
        KernelStandIn::Options o;
        o.controllers = controllers;
        o.portsPerHub = 1;
        o.release = release;
        o.device.enumerate = false;
        return o;
    }
    void take(KernelStandIn& k, unsigned port, std::uint32_t speed)
    {
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        std::string line;
        ASSERT_TRUE(VhciKernel::attachLine(port, sv[1], 4, speed, line));
        ASSERT_TRUE(k.writeAttach(k.layout(), line).ok());
        ::close(sv[1]);
        peers_.push_back(sv[0]);
    }
    ~PortSearch() override
    {
        for (int fd : peers_)
            ::close(fd);
    }
    LogCapture log_;
    std::vector<int> peers_;
};

TEST_F(PortSearch, HighSpeedMovesOnToTheNextFileWhileSuperSpeedFindsItsHub)
{
    KernelStandIn k(options(2));
    take(k, 0, 3);                                                          // hs 0000 taken, ss 0001 free in "status"
    EXPECT_EQ(VhciPortFinder::findFreePort(k, VhciLayout::Multiple, 3), 2); // hs of "status.1"
    EXPECT_EQ(VhciPortFinder::findFreePort(k, VhciLayout::Multiple, 5), 1);
    EXPECT_TRUE(log_.lines().empty());
}

TEST_F(PortSearch, NoFurtherFileMeansNoFreePort)
{
    KernelStandIn k(options(1));
    take(k, 0, 2);
    EXPECT_EQ(VhciPortFinder::findFreePort(k, VhciLayout::Multiple, 2), VhciPortFinder::kNoFreePort);
    EXPECT_EQ(log_.countContaining("There are no more free vhci_hcd ports, this device cant be attached!", wxLOG_Error),
              1u);
    // A caller that has told of it already asks again without a second line.
    EXPECT_EQ(VhciPortFinder::findFreePort(k, VhciLayout::Multiple, 2, false), VhciPortFinder::kNoFreePort);
    EXPECT_EQ(log_.countContaining("There are no more free vhci_hcd ports", wxLOG_Error), 1u);
}

TEST_F(PortSearch, ReadFailuresAreLoggedWithTheirErrorNumbers)
{
    KernelStandIn k(options(2));
    k.setStatusFailure(0, VhciFileResult::failure(VhciFileStep::Open, EACCES));
    EXPECT_EQ(VhciPortFinder::findFreePort(k, VhciLayout::Multiple, 3), -1);
    EXPECT_EQ(log_.countContaining("Error 13 reading vhci_hcd status", wxLOG_Message), 1u);
    k.setStatusFailure(0, VhciFileResult::success());
    take(k, 0, 3);
    k.setStatusFailure(1, VhciFileResult::failure(VhciFileStep::Transfer, 0));
    EXPECT_EQ(VhciPortFinder::findFreePort(k, VhciLayout::Multiple, 3), -1);
    EXPECT_EQ(log_.countContaining("Error 0 determining free virtual port", wxLOG_Error), 1u);
}

TEST_F(PortSearch, OlderKernelUsesItsSingleFileWhateverTheSpeed)
{
    KernelStandIn k(options(1, "4.12.14"));
    EXPECT_EQ(VhciPortFinder::findFreePort(k, VhciLayout::Single, 5), 0);
    take(k, 0, 3);
    // One port only, now taken: no port, and nothing logged.
    EXPECT_EQ(VhciPortFinder::findFreePort(k, VhciLayout::Single, 3), VhciPortFinder::kNoFreePort);
    EXPECT_TRUE(log_.lines().empty());
    k.setDriverPresent(false);
    EXPECT_EQ(VhciPortFinder::findFreePort(k, VhciLayout::Single, 3), -1);
    EXPECT_EQ(log_.countContaining("Error 2 reading vhci_hcd status, is the vhci_hcd driver loaded?", wxLOG_Error), 1u);
}

} // namespace
