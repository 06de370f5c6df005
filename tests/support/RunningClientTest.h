#pragma once
// Fixture of the whole-program tests that need the client running: a
// sandbox, the real executable started in it and its control channel up
// before each test; SIGTERM and an awaited exit after it. Skips where the
// sandbox cannot be made (not root, no unshare or nsenter).
// Main (test) thread only.

#include "support/Sandbox.h"
#include "support/Subprocess.h"

#include <gtest/gtest.h>
#include <memory>

class RunningClientTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    Sandbox sandbox_;
    std::unique_ptr<Subprocess> program_;
};
