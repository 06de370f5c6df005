// The real program against another local user (uid 65534) who plants things
// at the control channel's paths: while that user keeps planting during
// start-up, the program either ends up with endpoints of its own that answer
// or fails to start with status 1, never runs without them (and one that
// cannot make them says why and ends with 1); EXIT from that
// user is refused; a FIFO of that user put where a removed pipe was is never
// used, and the pipe is made afresh.

#include "support/ControlClient.h"
#include "support/PlantingUser.h"
#include "support/RunningClientTest.h"
#include "support/Sandbox.h"
#include "support/Subprocess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>

namespace {

using namespace std::chrono_literals;

constexpr int NOBODY = 65534;

bool rootFifoAt(const Sandbox& sandbox, const std::string& path)
{
    struct stat st;
    return ::lstat(sandbox.insidePath(path).c_str(), &st) == 0 && S_ISFIFO(st.st_mode) && st.st_uid == 0;
}

struct PlantCase {
    const char* path;
    PlantingUser::Kind kind;
    // False where the parent directory is the program's own, made during start-up.
    bool plantsBeforeStart;
};

const PlantCase PLANT_CASES[] = {
    {"/tmp/bcclient_ipc", PlantingUser::Kind::directory, true},
    {"/tmp/bcclient_ipc", PlantingUser::Kind::linkToDirectory, true},
    {"/tmp/bcclient_ipc/socket", PlantingUser::Kind::directory, false},
    {"/tmp/bcclient", PlantingUser::Kind::fifo, true},
    {"/tmp/bcclient_response", PlantingUser::Kind::fifo, true},
};
constexpr int STARTS_PER_CASE = 3;

TEST(EndpointRaceE2ETest, PlantingDuringStartUpNeverLeavesTheProgramWithoutItsEndpoints)
{
    for (const PlantCase& plant : PLANT_CASES) {
        for (int start = 0; start < STARTS_PER_CASE; ++start) {
            SCOPED_TRACE(std::string(plant.path) + " kind " + std::to_string(static_cast<int>(plant.kind)) + " start " +
                         std::to_string(start));
            Sandbox sandbox;
            REQUIRE_SANDBOX(sandbox);
            PlantingUser planter(plant.path, plant.kind, NOBODY, sandbox.mountNamespacePath());
            if (plant.plantsBeforeStart) {
                ASSERT_TRUE(planter.waitForFirstPlant());
            }
            std::unique_ptr<Subprocess> program = sandbox.startClient();
            ASSERT_TRUE(program);

            const ControlClient client = sandbox.controlClient();
            std::optional<ProcessResult> ended;
            const bool settled = Sandbox::waitUntil(
                [&] {
                    if (!program->running()) {
                        ended = program->wait(1s);
                        return true;
                    }
                    return client.request("LIST", 2s).closed;
                },
                20s);
            if (!settled) {
                ADD_FAILURE() << "running, but no control socket answers\n" << sandbox.log();
            } else if (ended) {
                // Refusing to run is sound; it says why.
                EXPECT_EQ(ended->exitCode, 1) << ended->out << ended->err;
                EXPECT_NE(sandbox.log().find("cannot be started: its control channel could not be opened"),
                          std::string::npos)
                    << sandbox.log();
            } else {
                // Both transports answer, while the other user keeps trying.
                EXPECT_EQ(sandbox.control("LIST").exitCode, 0);
                const ControlClient::Reply pipe = client.pipeRequest("LIST");
                EXPECT_TRUE(pipe.closed) << pipe.error;
                EXPECT_FALSE(pipe.answer.empty());
                EXPECT_TRUE(rootFifoAt(sandbox, "/tmp/bcclient"));
                EXPECT_TRUE(rootFifoAt(sandbox, "/tmp/bcclient_response"));
            }
            planter.stop();
            if (!ended) {
                program->signal(SIGTERM);
                EXPECT_FALSE(program->wait(20s).timedOut) << sandbox.log();
            }
        }
    }
}

TEST(EndpointRaceE2ETest, StartUpWithoutItsEndpointsEndsWithStatusOneAndTheReason)
{
    Sandbox sandbox;
    REQUIRE_SANDBOX(sandbox);
    // No endpoint can be made in a read-only temp directory.
    const ProcessResult mounted = sandbox.run({"mount", "-o", "remount,ro", "/tmp"});
    ASSERT_EQ(mounted.exitCode, 0) << mounted.err;
    const ProcessResult r = sandbox.runClient({"-c", sandbox.settingsPath(), "-l", sandbox.logPath()});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    const std::string line = "Brindlecove Client cannot be started: its control channel could not be opened, IPC "
                             "Server (mknod server pipe /tmp/bcclient) failed, error 30 (Read-only file system)";
    EXPECT_EQ(r.out, line + "\n");
    EXPECT_NE(sandbox.log().find("ERROR :" + line + "\n"), std::string::npos) << sandbox.log();
}

using RunningClientEndpointE2ETest = RunningClientTest;

TEST_F(RunningClientEndpointE2ETest, ExitFromAnotherUserIsRefused)
{
    const ProcessResult r = sandbox_.control("EXIT", NOBODY);
    EXPECT_EQ(r.out, "ERROR: Permission denied\n");
    EXPECT_EQ(r.exitCode, 2);
    // The pipes carry no identity: refused there too.
    EXPECT_EQ(sandbox_.controlClient().pipeRequest("EXIT").answer, "ERROR: Permission denied");
    EXPECT_TRUE(program_->running());
    EXPECT_EQ(sandbox_.control("IS SERVICE", NOBODY).out, "FALSE\n");
}

TEST_F(RunningClientEndpointE2ETest, ForeignFifoInPlaceOfARemovedResponsePipeGetsNoAnswer)
{
    // A cleaner of the temp directory removes the pipe; another user puts a
    // FIFO of their own there and reads it.
    ASSERT_EQ(::unlink(sandbox_.insidePath("/tmp/bcclient_response").c_str()), 0);
    PlantingUser snoop("/tmp/bcclient_response", PlantingUser::Kind::readingFifo, NOBODY,
                       sandbox_.mountNamespacePath());
    ASSERT_TRUE(snoop.waitForFirstPlant());

    const ControlClient client = sandbox_.controlClient();
    const int request = client.writeRequestPipe("IS SERVICE\n");
    ASSERT_GE(request, 0);
    ::close(request);
    ASSERT_TRUE(Sandbox::waitUntil([&] { return rootFifoAt(sandbox_, "/tmp/bcclient_response"); }, 20s))
        << sandbox_.log();
    const int response = ::open(client.responsePipe().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(response, 0);
    EXPECT_EQ(ControlClient::readUntilClose(response).value_or("none"), "FALSE");
    ::close(response);
    EXPECT_EQ(client.pipeRequest("IS SERVICE").answer, "FALSE");
    EXPECT_EQ(snoop.stop(), 0) << "bytes that reached the other user's FIFO";
}

TEST_F(RunningClientEndpointE2ETest, ForeignFifoInPlaceOfARemovedRequestPipeIsReplaced)
{
    ASSERT_EQ(::unlink(sandbox_.insidePath("/tmp/bcclient").c_str()), 0);
    PlantingUser snoop("/tmp/bcclient", PlantingUser::Kind::readingFifo, NOBODY, sandbox_.mountNamespacePath());
    ASSERT_TRUE(snoop.waitForFirstPlant());
    ASSERT_TRUE(Sandbox::waitUntil([&] { return rootFifoAt(sandbox_, "/tmp/bcclient"); }, 20s)) << sandbox_.log();
    EXPECT_EQ(sandbox_.controlClient().pipeRequest("IS SERVICE").answer, "FALSE");
    EXPECT_EQ(snoop.stop(), 0) << "bytes that reached the other user's FIFO";
}

} // namespace
