#include "ProtocolHandlerHarness.h"

#include "connection/ProtocolMessage.h"
#include "events/EventIds.h"

namespace {

// Both the id and the text must match, so a test that sends the server text "sync" itself would
// have it taken for a marker.
bool isSyncMarker(const wxThreadEvent& e)
{
    return e.GetId() == EVENT_SERVER_TEXT && e.GetString() == "sync";
}

} // namespace

ProtocolHandlerFixture::ProtocolHandlerFixture() : recorder_(recordedIds()) {}

// The handlers' threads end here, while the recorder, the bridge and its slot still exist.
ProtocolHandlerFixture::~ProtocolHandlerFixture()
{
    destroyHandlers();
}

std::vector<int> ProtocolHandlerFixture::recordedIds()
{
    std::vector<int> ids;
    for (const auto& b : ProtocolHandlerInternals::eventTable())
        ids.push_back(b.id);
    for (int id : {EVENT_BIND_ACK, EVENT_UNBIND_ACK, EVENT_DEFER_DEVICE_USE, EVENT_USE_DEVICE,
                   EVENT_DISPLAY_COALESCABLE_MESSAGE_BOX, EVENT_DISPLAY_SINGLE_MESSAGE_BOX, EVENT_SERVER_CONFIG_CHANGED,
                   EVENT_PORT_POWER_CONTROL_ACK, EVENT_START_SERVER_ADMIN, EVENT_REMOTE_EXEC_RESPONSE,
                   EVENT_REVERSE_CLIENTS_LIST, EVENT_SERVER_TEXT, EVENT_DEVICE_TIMES, EVENT_DEVICE_TIME,
                   EVENT_AVAILABLE_GADGETS})
        ids.push_back(id);
    return ids;
}

ProtocolHandler& ProtocolHandlerFixture::makeHandler(const FakeProtocolLink::Fields& fields)
{
    auto link = std::make_unique<FakeProtocolLink>(fields);
    // The pointer is taken before the move, which leaves link empty.
    links_.push_back(link.get());
    handlers_.push_back(std::make_unique<ProtocolHandler>(std::move(link), &bridgeSlot_));
    return *handlers_.back();
}

void ProtocolHandlerFixture::destroyHandlers()
{
    // The links die with their handlers, so the pointers to them are dropped at once.
    handlers_.clear();
    links_.clear();
}

void ProtocolHandlerFixture::deliver(const FakeMessage& message, std::size_t i)
{
    const std::vector<std::uint8_t> bytes = FakeCodec::encodeMessage(message);
    MessagePtr m = copyMessage(bytes);
    ASSERT_NE(m, nullptr);
    handler(i).queueMsg(std::move(m));
}

void ProtocolHandlerFixture::deliver(std::uint8_t type, std::uint32_t address, std::span<const std::uint8_t> payload,
                                     std::size_t i)
{
    FakeMessage m;
    m.type = type;
    m.address = address;
    m.payload.assign(payload.begin(), payload.end());
    deliver(m, i);
}

void ProtocolHandlerFixture::drain(std::size_t i)
{
    // Markers of earlier drains stay in the recorder, so the wait is for one more than there are
    // now, not for the first.
    std::size_t markers = 0;
    for (std::size_t k = 0; k < recorder_.size(); ++k)
        markers += isSyncMarker(recorder_.at(k)) ? 1 : 0;
    const std::uint8_t text[] = {'s', 'y', 'n', 'c', 0};
    deliver(79, 0, text, i);
    ASSERT_TRUE(TestEventLoop::pumpUntil([&] {
        std::size_t seen = 0;
        for (std::size_t k = 0; k < recorder_.size(); ++k)
            seen += isSyncMarker(recorder_.at(k)) ? 1 : 0;
        return seen > markers;
    })) << "handler thread did not come round";
}

std::vector<const wxThreadEvent*> ProtocolHandlerFixture::events(int id) const
{
    std::vector<const wxThreadEvent*> out;
    for (std::size_t k = 0; k < recorder_.size(); ++k) {
        const wxThreadEvent& e = recorder_.at(k);
        // The pointers lead into the recorder and are of no use after it is cleared.
        if (e.GetId() == id && !isSyncMarker(e))
            out.push_back(&e);
    }
    return out;
}
