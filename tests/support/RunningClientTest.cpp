#include "support/RunningClientTest.h"

#include <chrono>
#include <csignal>

void RunningClientTest::SetUp()
{
    REQUIRE_SANDBOX(sandbox_);
    startProgram();
}

void RunningClientTest::startProgram()
{
    program_ = sandbox_.startClient();
    ASSERT_TRUE(program_);
    ASSERT_TRUE(sandbox_.waitForControl()) << sandbox_.log();
}

void RunningClientTest::TearDown()
{
    // gtest calls TearDown after a skipped or failed SetUp too, when no program may exist.
    if (!program_)
        return;
    program_->signal(SIGTERM);
    const ProcessResult r = program_->wait(std::chrono::seconds(20));
    EXPECT_FALSE(r.timedOut) << sandbox_.log();
}
