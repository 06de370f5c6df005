#include "connection/Connection.h"

#include "base/ByteWriter.h"
#include "connection/FrameHeader.h"
#include "connection/MessageTypes.h"
#include "connection/ProtocolHandler.h"
#include "connection/ProtocolMessage.h"
#include "connection/Transport.h"
#include "events/ConnectionEvent.h"
#include "events/EventBus.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <wx/log.h>

// ---------------------------------------------------------------- messages

MessagePtr Connection::buildSetDebugLevelMsg(bool enabled, const wxString& sessionTag)
{
    constexpr std::size_t kTagSize = 32;
    MessagePtr m = allocateMessage(MSG_SET_DEBUG_LEVEL, 1 + kTagSize);
    if (!m)
        return nullptr;
    const wxScopedCharBuffer tag = sessionTag.utf8_str();
    ByteWriter w(1 + kTagSize);
    w.u8(enabled ? 1 : 0);
    const std::size_t n = std::min<std::size_t>(tag.length(), kTagSize);
    w.bytes(tag.data(), n).zeros(kTagSize - n);
    std::memcpy(m->payload().data(), w.data().data(), w.size());
    return m;
}

MessagePtr Connection::buildServerPingAckMsg(std::uint32_t now)
{
    MessagePtr m = allocateMessage(MSG_SERVER_PING_ACK, 4);
    if (!m)
        return nullptr;
    ByteWriter w(4);
    w.u32le(now);
    std::memcpy(m->payload().data(), w.data().data(), 4);
    return m;
}

void Connection::queueTxMsg(MessagePtr message)
{
    txQueue_.put(std::move(message));
}

bool Connection::holdForSend()
{
    // Counted before closing_ is read, as the shutdown sets closing_ before
    // it reads the count: one of the two always sees the other.
    senders_.fetch_add(1);
    if (!closing_.load())
        return true;
    // The shutdown may already wait for this count.
    std::lock_guard<std::mutex> lock(sendersLock_);
    if (senders_.fetch_sub(1) == 1)
        sendersDone_.notify_all();
    return false;
}

void Connection::sendHeld(MessagePtr message)
{
    {
        // Departs from the send thread writing alone: a request that finds
        // nothing queued goes out on the bridge's thread, one hand-off less.
        // A write under way is not waited for: it may be the send thread's,
        // blocked on a server that reads nothing. The message queues behind it.
        std::unique_lock<std::mutex> send(sendLock_, std::try_to_lock);
        // Holding the send lock with nothing queued, every earlier message is
        // on the wire and later ones queue behind this write.
        const bool kept = !txQueue_.putUnlessIdle(message, [&] {
            // Until the hello the send thread alone talks to the server, and
            // a send that may wait for the server is left to it too: nothing
            // may hold the bridge's thread (and with it the bridge's stop)
            // on a server that takes nothing.
            return send.owns_lock() && !txBroken_ && !txEnded_.load() &&
                   (state_.load() & ConnectionEvent::STATE_HELLO_HANDLED) &&
                   transport_->hasRoomFor(FrameHeader::kSize + message->size());
        });
        if (kept && !transport_->sendMsg(*message, false))
            txBroken_ = true;
    }
    // Under the lock the shutdown waits with: once the last hold is gone the
    // connection may be deleted, so nothing of it is touched afterwards.
    std::lock_guard<std::mutex> lock(sendersLock_);
    if (senders_.fetch_sub(1) == 1)
        sendersDone_.notify_all();
}

void Connection::waitForSenders()
{
    std::unique_lock<std::mutex> lock(sendersLock_);
    sendersDone_.wait(lock, [this] { return senders_.load() == 0; });
}

// ---------------------------------------------------------------- data path

void Connection::txThreadRoutine()
{
    for (;;) {
        MessagePtr message;
        bool more = false;
        txQueue_.waitForEntry();
        // Only this thread takes from the queue, so it is not empty now.
        std::lock_guard<std::mutex> send(sendLock_);
        txQueue_.tryTake(message, more);
        if (!message || !transport_->sendMsg(*message, more))
            break;
    }
    txEnded_.store(true);
}

void Connection::rxThreadRoutine()
{
    // Unlike every other message, answers to USB transfers do not pass the
    // message and handler threads: once the handler exists they go to the
    // bridge from this thread, which, as their only reader, keeps them in
    // the order the server sent them. The handler outlives this thread.
    ProtocolHandler* handler = nullptr;
    while (!rxStopRequested_.load()) {
        MessagePtr message = transport_->readMsg();
        if (!message)
            break;
        if (!handler && (state_.load() & ConnectionEvent::STATE_HELLO_HANDLED))
            handler = getProtocolHandler();
        if (handler && handler->takeTransferAnswer(message)) {
            noteReceived();
            continue;
        }
        rxQueue_.put(std::move(message));
    }
    rxEnded_.store(true);
}

void Connection::noteReceived()
{
    lastRxTicks_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

void Connection::handleTransportMsg()
{
    ProtocolHandler* handler = nullptr; // this thread's copy, set by the hand-over
    for (;;) {
        MessagePtr message = rxQueue_.take();
        if (!message)
            return;
        noteReceived();
        const std::uint8_t type = message->type();
        if (type == MSG_SERVER_PING) {
            message.reset();
            if (MessagePtr ack = buildServerPingAckMsg(static_cast<std::uint32_t>(std::time(nullptr))))
                queueTxMsg(std::move(ack));
        } else if (type == MSG_PING_ACK) {
            // Heard from the server: nothing more to do.
        } else if (handler) {
            handler->queueMsg(std::move(message));
        } else if (type == MSG_SERVER_HELLO && !(state_.load() & ConnectionEvent::STATE_HELLO_HANDLED)) {
            handleServerHello(*message);
            handler = getProtocolHandler();
        }
    }
}

void Connection::handleServerHello(const ProtocolMessage& message)
{
    std::unique_lock<std::mutex> lock(stateLock_, std::defer_lock);
    // A shutdown that already holds the lock is joining this thread.
    if (lockStateUnlessClosing(lock)) {
        if (!closing_.load()) {
            bindToProtocolHandler(message);
            setState(state_.load() | ConnectionEvent::STATE_HELLO_HANDLED);
            postConnectionEvent();
        }
        lock.unlock();
    }
}

int Connection::pingWaitSteps(std::int32_t interval)
{
    const int steps = interval & 0xFF;
    return steps == 0 ? 1 : steps;
}

void Connection::serverPingThreadRoutine()
{
    const int steps = pingWaitSteps(pingInterval_);
    while (!pingStopRequested_.load()) {
        if (MessagePtr ping = allocateMessage(MSG_PING, 0))
            queueTxMsg(std::move(ping));
        {
            std::unique_lock<std::mutex> lock(pingLock_);
            for (int i = 0; i < steps && !pingStopRequested_.load(); ++i)
                pingCondition_.wait_for(lock, timing_.second, [this] { return pingStopRequested_.load(); });
        }
        if (pingStopRequested_.load())
            return;
        const std::chrono::steady_clock::time_point lastRx{std::chrono::steady_clock::duration(lastRxTicks_.load())};
        const std::int64_t silent = wholeSeconds(std::chrono::steady_clock::now()) - wholeSeconds(lastRx);
        if (silent >= pingTimeout_) {
            wxLogMessage("Server ping timeout, shutting down connection %u...", unsigned(connectionId_));
            queueLong(EVENT_CLOSE_CONNECTION, connectionId_);
            return;
        }
    }
}

std::int64_t Connection::wholeSeconds(std::chrono::steady_clock::time_point t) const
{
    return t.time_since_epoch() / timing_.second;
}
