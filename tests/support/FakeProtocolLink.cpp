#include "support/FakeProtocolLink.h"

#include "connection/ProtocolMessage.h"

FakeProtocolLink::~FakeProtocolLink() = default;

wxString FakeProtocolLink::serverName() const
{
    std::lock_guard<std::mutex> lock(lock_);
    // Clone() makes a deep copy, so the returned string shares no buffer with the guarded field.
    return fields_.serverName.Clone();
}

void FakeProtocolLink::setServerName(const wxString& name)
{
    std::lock_guard<std::mutex> lock(lock_);
    fields_.serverName = name.Clone();
}

void FakeProtocolLink::queueTxMsg(MessagePtr msg)
{
    if (!msg)
        return;
    const auto bytes = msg->bytes();
    {
        std::lock_guard<std::mutex> lock(lock_);
        sent_.emplace_back(bytes.begin(), bytes.end());
    }
}

std::vector<FakeMessage> FakeProtocolLink::sent() const
{
    std::vector<FakeMessage> out;
    // sentBytes() locks and returns a copy, so decoding runs unlocked; holding the non-recursive
    // mutex here would deadlock.
    for (const auto& bytes : sentBytes()) {
        FakeMessage m;
        if (!FakeCodec::decodeMessage(bytes, m)) {
            m = FakeMessage();
            m.type = 255;
        }
        out.push_back(std::move(m));
    }
    return out;
}

std::vector<std::vector<std::uint8_t>> FakeProtocolLink::sentBytes() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return sent_;
}

std::size_t FakeProtocolLink::sentCount() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return sent_.size();
}

void FakeProtocolLink::clearSent()
{
    std::lock_guard<std::mutex> lock(lock_);
    sent_.clear();
}
