#pragma once
// Fixture of the whole-program tests that need the client running: a
// sandbox, the real executable started in it and its control channel up
// before each test; SIGTERM and an awaited exit after it. Skips where the
// sandbox cannot be made (not root, no unshare or nsenter). A fixture that
// first prepares settings or servers overrides SetUp and calls startProgram
// itself.
// Main (test) thread only.

#include "support/Sandbox.h"
#include "support/Subprocess.h"

#include <gtest/gtest.h>
#include <memory>

class RunningClientTest : public ::testing::Test {
protected:
    RunningClientTest() = default;
    explicit RunningClientTest(const Sandbox::Options& options) : sandbox_(options) {}

    void SetUp() override;
    void TearDown() override;

    // Starts the program and waits until its control channel answers.
    void startProgram();

    Sandbox sandbox_;
    std::unique_ptr<Subprocess> program_;
};
