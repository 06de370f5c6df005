#pragma once
// A USB device bridge stand-in that records what a protocol handler hands
// it: every answer passed to driverTxPut (a copy of its bytes, the block's
// address and the connection id; the message itself is freed) and every
// beforeUnbind call. Any thread may call the operations; the wait blocks
// until enough answers arrived or the time-out passes.

#include "connection/ClientDriver.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

class RecordingClientDriver : public ClientDriver {
public:
    struct Answer {
        std::vector<std::uint8_t> bytes;
        std::uint16_t connectionId = 0;
        const void* block = nullptr; // the message's address when it arrived
    };

    bool start(Application*) override { return true; }
    void stop() override {}
    void beforeUnbind(std::uint32_t address) override;
    void handleSetDriverDebugLevel(wxThreadEvent&) override {}
    void handleDriverCommand(wxThreadEvent&) override {}
    int boundDeviceCount() override { return 0; }
    void driverTxPut(MessagePtr msg, std::uint16_t connectionId) override;
    void handleDriverRxMsg(MessagePtr) override {}

    std::vector<Answer> answers() const;
    std::vector<std::uint32_t> unbound() const;
    bool waitForAnswers(std::size_t n, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;

private:
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::vector<Answer> answers_;
    std::vector<std::uint32_t> unbound_;
};
