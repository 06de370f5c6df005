// Arbitrary server messages into the protocol handler's message handlers:
// byte 0 is the message type, bytes 1-4 the header's device address (little
// endian), the rest the payload, in a block of exactly its size. Each
// handler must stay within the block, post only well-formed events and hand
// the bridge only whole messages. Before each message the address is made a
// device with a pending use request and a mass-storage record, so that the
// bind and descriptor paths are reached too.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <wx/log.h>

#include "connection/BridgeSlot.h"
#include "connection/ClientDriver.h"
#include "connection/ProtocolHandler.h"
#include "connection/ProtocolMessage.h"
#include "events/DeviceEvent.h"
#include "events/EventIds.h"
#include "events/QualifiedAddressPayload.h"
#include "support/FakeProtocolLink.h"
#include "support/ProtocolHandlerInternals.h"
#include "support/TestEventLoop.h"

namespace {

// Takes the answers and checks that each is as long as it says.
class TouchingDriver : public ClientDriver {
public:
    bool start(Application*) override { return true; }
    void stop() override {}
    void beforeUnbind(std::uint32_t) override {}
    void handleSetDriverDebugLevel(wxThreadEvent&) override {}
    void handleDriverCommand(wxThreadEvent&) override {}
    int boundDeviceCount() override { return 0; }
    void driverTxPut(MessagePtr msg, std::uint16_t) override
    {
        if (msg->size() > ProtocolMessage::kMaxMessageSize)
            std::abort();
        unsigned sum = 0;
        for (std::uint8_t b : msg->bytes())
            sum += b;
        volatile unsigned sink = sum;
        (void)sink;
    }
    void handleDriverRxMsg(MessagePtr) override {}
};

struct Harness {
    Harness()
    {
        TestEventLoop::ensureInitialized();
        slot.publish(&driver);
        auto l = std::make_unique<FakeProtocolLink>();
        link = l.get();
        handler = std::make_unique<ProtocolHandler>(std::move(l), &slot);
        // The handlers are called directly below; the events stay unbound.
        handler->unbindEvents();
    }
    TouchingDriver driver;
    BridgeSlot slot;
    FakeProtocolLink* link = nullptr;
    std::unique_ptr<ProtocolHandler> handler;
};

void prepareDevice(ProtocolHandler& h, std::uint32_t address)
{
    const std::uint16_t connectionId = FakeProtocolLink::Fields{}.connectionId; // the harness's link
    wxThreadEvent use(wxEVT_THREAD, EVENT_PERFORM_USE_DEVICE);
    QualifiedAddressPayload p;
    p.address = address;
    p.connectionId = connectionId;
    use.SetPayload(p);
    h.handlePerformUseDevice(use);

    wxThreadEvent record(wxEVT_THREAD, EVENT_DEVICE_STATE);
    DeviceEvent d;
    d.address = address;
    d.connectionId = connectionId;
    d.numConfigurations = 1;
    d.firstInterfaceClass = 8;
    d.state = 1;
    record.SetPayload(d);
    h.handleMassStorageDeviceState(record);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static wxLogNull quiet;
    static Harness harness;
    if (size == 0)
        return 0;
    const std::uint8_t type = data[0];
    std::uint32_t address = 0;
    std::size_t at = 1;
    for (int i = 0; i < 4 && at < size; ++i, ++at)
        address |= std::uint32_t{data[at]} << (8 * i);
    const std::size_t payloadLength = size - at;

    ProtocolHandler& h = *harness.handler;
    prepareDevice(h, address);
    MessagePtr msg = allocateMessage(type, static_cast<std::uint32_t>(payloadLength));
    if (!msg)
        return 0;
    msg->setAddress(address);
    if (payloadLength)
        std::memcpy(msg->payload().data(), data + at, payloadLength);

    // The handler thread is idle (nothing is queued), so the handler runs here.
    if (ProtocolHandler::MessageHandler fn = ProtocolHandlerInternals::handlerFor(h, type))
        (h.*fn)(std::move(msg));

    TestEventLoop::discardPendingEvents();
    harness.link->clearSent();
    return 0;
}
