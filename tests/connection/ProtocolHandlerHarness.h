#pragma once
// Fixture for protocol-handler tests: handlers over stand-in links, a bridge
// stand-in that can be put into the driver slot, a recorder bound before the
// handlers (so it sees a request event only when every handler let it pass,
// and every event the handlers post), and helpers that deliver server
// messages encoded by the fake server's codec and wait until the handler
// thread has dealt with them. Main thread.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "connection/BridgeSlot.h"
#include "connection/ProtocolHandler.h"
#include "events/EventBus.h"
#include "support/FakeCodec.h"
#include "support/FakeProtocolLink.h"
#include "support/ProtocolHandlerInternals.h"
#include "support/RecordingClientDriver.h"
#include "support/TestEventLoop.h"

class ProtocolHandlerFixture : public EventLoopTest {
protected:
    ProtocolHandlerFixture();
    ~ProtocolHandlerFixture() override;

    // The ids the recorder keeps: the 27 request ids and every id a handler posts.
    static std::vector<int> recordedIds();

    // A new handler over a link with the fields; its link is links[i].
    ProtocolHandler& makeHandler(const FakeProtocolLink::Fields& fields = {});
    ProtocolHandler& handler(std::size_t i = 0) { return *handlers_.at(i); }
    FakeProtocolLink& link(std::size_t i = 0) { return *links_.at(i); }
    // Deletes every handler (each ends its thread and unbinds).
    void destroyHandlers();
    // Fills the driver slot with the bridge stand-in.
    void installBridge() { bridgeSlot_.publish(&bridge_); }

    // Queues a server message on handler i as the transport would: a block
    // holding exactly the fake codec's bytes.
    void deliver(const FakeMessage& message, std::size_t i = 0);
    void deliver(std::uint8_t type, std::uint32_t address, std::span<const std::uint8_t> payload, std::size_t i = 0);
    // Waits until handler i has handled everything queued before (a marker
    // MSG_SERVER_TEXT "sync" comes back as EVENT_SERVER_TEXT).
    void drain(std::size_t i = 0);
    // The events of an id the recorder saw, sync markers left out.
    std::vector<const wxThreadEvent*> events(int id) const;
    std::size_t eventCount(int id) const { return events(id).size(); }
    template <class T> T payloadOf(int id, std::size_t n = 0) const
    {
        T out;
        const auto all = events(id);
        EXPECT_LT(n, all.size()) << "event " << id;
        if (n < all.size()) {
            EXPECT_TRUE(payloadIs<T>(*all[n])) << "event " << id;
        }
        if (n < all.size() && payloadIs<T>(*all[n]))
            out = ::payloadOf(*all[n]).As<T>();
        return out;
    }

    // Queues a request event on the application object and runs it.
    template <class T> void post(int id, const T& payload)
    {
        queuePayload(id, payload);
        TestEventLoop::pumpEvents();
    }
    void postLong(int id, long value)
    {
        queueLong(id, value);
        TestEventLoop::pumpEvents();
    }

    EventRecorder recorder_;
    RecordingClientDriver bridge_;
    BridgeSlot bridgeSlot_;

private:
    std::vector<FakeProtocolLink*> links_; // owned by their handlers
    std::vector<std::unique_ptr<ProtocolHandler>> handlers_;
};
