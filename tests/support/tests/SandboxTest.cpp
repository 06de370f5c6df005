// The whole-program sandbox itself: private /tmp and /run, the fake vhci
// tree in the kernel's format, and a clean tear-down.

#include "support/Sandbox.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

TEST(Sandbox, PrivateTmpAndFakeVhciTree)
{
    Sandbox sb;
    REQUIRE_SANDBOX(sb);
    // The && chain makes exit code 0 mean that each step worked, so one check on it covers the
    // touch, the read of the status file and the driver directory.
    ProcessResult r = sb.run({"sh", "-c",
                              "touch /tmp/inside && cat /sys/devices/platform/vhci_hcd.0/status && "
                              "ls -d /sys/bus/platform/drivers/vhci_hcd"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("hub port sta spd dev      sockfd local_busid\nhs  0000 004 000 00000000 000000 0-0\n"),
              std::string::npos)
        << r.out;
    // Ports of the first controller are numbered 0000 to 0015, with ss ports at the end.
    EXPECT_NE(r.out.find("ss  0015 004 000 00000000 000000 0-0\n"), std::string::npos) << r.out;
    EXPECT_NE(::access("/tmp/inside", F_OK), 0) << "the namespace's /tmp must not be the host's";
    EXPECT_EQ(::access(sb.insidePath("/tmp/inside").c_str(), F_OK), 0);
}

TEST(Sandbox, WithoutDriverDirectory)
{
    Sandbox::Options o;
    o.driverDirectory = false;
    // Port numbers run on across controllers: the first ends at 0015, so status.1 must hold an hs
    // port numbered 0016.
    o.controllers = 2;
    Sandbox sb(o);
    REQUIRE_SANDBOX(sb);
    ProcessResult r =
        sb.run({"sh", "-c", "ls /sys/bus/platform/drivers; cat /sys/devices/platform/vhci_hcd.0/status.1"});
    EXPECT_EQ(r.out.find("vhci_hcd"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("hs  0016 004"), std::string::npos) << r.out;
}

TEST(Sandbox, TearDownKillsProcessesInside)
{
    std::string dir;
    {
        Sandbox sb;
        REQUIRE_SANDBOX(sb);
        // The path is copied out because sb is gone by the time it is checked. The inner braces
        // end the sandbox's life before that check.
        dir = sb.dir();
        auto p = std::make_unique<Subprocess>();
        ASSERT_TRUE(p->start(sb.inside({"sleep", "1000"})));
        EXPECT_TRUE(sb.waitForProcess("sleep"));
    }
    EXPECT_NE(::access(dir.c_str(), F_OK), 0);
}

} // namespace
