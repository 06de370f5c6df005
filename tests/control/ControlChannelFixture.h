#pragma once
// A control server on endpoints of its own in a fresh temporary directory,
// with test commands in its table, and helpers that run a client on a worker
// thread while the test's main thread handles the events.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "control/PosixIPCServer.h"
#include "support/ControlClient.h"
#include "support/TestEventLoop.h"

class ControlChannelTest : public EventLoopTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Options pointing at this test's directory.
    PosixIPCServer::Options options() const;
    // Makes the server with the test commands and starts it; waits until its
    // socket accepts connections unless told not to.
    void startServer(PosixIPCServer::Options o, bool waitForSocket = true);
    void startServer() { startServer(options()); }

    ControlClient client() const;
    // Runs call on a worker thread, handling events until it has returned.
    ControlClient::Reply run(const std::function<ControlClient::Reply()>& call,
                             std::chrono::milliseconds deadline = std::chrono::seconds(20));
    ControlClient::Reply ask(const std::string& text)
    {
        return run([&] { return client().request(text); });
    }
    ControlClient::Reply askPipe(const std::string& line)
    {
        return run([&] { return client().pipeRequest(line); });
    }
    // Handles events until the counter reaches n.
    static bool pumpUntilCount(const std::atomic<int>& counter, int n);

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    std::string dir_;
    std::unique_ptr<PosixIPCServer> server_;
    // Calls of the test commands, by the command's own count.
    std::atomic<int> counted_{0};
    std::atomic<int> waitsRegistered_{0};
    std::atomic<int> privilegedRuns_{0};
    // Size of the "BIG" answer.
    std::size_t bigAnswerSize_ = 1 << 20;
};
