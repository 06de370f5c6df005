#include "support/RecordingClientDriver.h"

#include "connection/ProtocolMessage.h"

void RecordingClientDriver::beforeUnbind(std::uint32_t address)
{
    std::lock_guard<std::mutex> lock(lock_);
    unbound_.push_back(address);
}

void RecordingClientDriver::driverTxPut(MessagePtr msg, std::uint16_t connectionId)
{
    if (!msg)
        return;
    Answer a;
    const auto bytes = msg->bytes();
    a.bytes.assign(bytes.begin(), bytes.end());
    a.connectionId = connectionId;
    a.block = msg.get();
    msg.reset();
    {
        std::lock_guard<std::mutex> lock(lock_);
        answers_.push_back(std::move(a));
    }
    changed_.notify_all();
}

std::vector<RecordingClientDriver::Answer> RecordingClientDriver::answers() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return answers_;
}

std::vector<std::uint32_t> RecordingClientDriver::unbound() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return unbound_;
}

bool RecordingClientDriver::waitForAnswers(std::size_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(lock_);
    // The predicate is tested before sleeping, so answers that arrived earlier count too.
    return changed_.wait_for(lock, timeout, [&] { return answers_.size() >= n; });
}
