#include "DispatcherFixture.h"

#include "events/AddressConnIdStringPayload.h"
#include "events/AppExitRequestPayload.h"
#include "events/ClearAutoUsePayload.h"
#include "events/ConnectionState.h"
#include "events/EventIds.h"
#include "events/HostPortPayload.h"
#include "events/QualifiedAddressPayload.h"
#include "events/RenameServerByHostnamePortEvent.h"
#include "events/ReversePayload.h"
#include "events/StringPayload.h"

ConnectionEvent& DispatcherApplication::addServer(std::uint16_t connectionId, const wxString& hostname,
                                                  const wxString& serverName)
{
    ConnectionEvent snapshot;
    snapshot.connectionId = connectionId;
    snapshot.hostname = hostname;
    snapshot.host = "192.0.2.1";
    snapshot.port = 7575;
    snapshot.serverName = serverName;
    snapshot.serverSerial = wxString::Format("SERIAL%u", static_cast<unsigned>(connectionId));
    snapshot.state = ConnectionEvent::STATE_CONNECTED + ConnectionEvent::STATE_HELLO_HANDLED;
    snapshot.uuid.fill(static_cast<std::uint8_t>(0xA0 + connectionId));
    table.storeRecord(std::make_unique<ConnectionState>(snapshot));
    const auto held = table.hold();
    return *table.recordHeld(connectionId)->connection;
}

DeviceEvent DispatcherApplication::addDevice(std::uint16_t connectionId, std::uint32_t address, const wxString& product,
                                             const std::function<void(DeviceEvent&)>& fill)
{
    const auto held = table.hold();
    ConnectionState& record = *table.recordHeld(connectionId);
    DeviceEvent d;
    d.connectionId = connectionId;
    d.address = address;
    d.state = DeviceEvent::STATE_PRESENT;
    d.product = product;
    d.vendor = "Maker";
    d.idVendor = 0x0403;
    d.idProduct = 0x6001;
    d.serverName = record.connection->serverName;
    d.serverSerial = record.connection->serverSerial;
    d.connectionUUID = record.connection->uuid;
    if (fill)
        fill(d);
    record.devices.append(d);
    return d;
}

void DispatcherTest::SetUp()
{
    ControlChannelTest::SetUp();
    std::vector<int> ids;
    // The request's own event is left out, since otherwise every command sent would add an entry
    // to posted() besides the events it causes.
    for (int id = 1; id <= 155; ++id) {
        if (id != EVENT_IPC_REQUEST)
            ids.push_back(id);
    }
    recorder_ = std::make_unique<EventRecorder>(ids);
}

void DispatcherTest::TearDown()
{
    server_.reset();
    recorder_.reset();
    ControlChannelTest::TearDown();
}

void DispatcherTest::startDispatcher(bool serviceMode, std::chrono::milliseconds waiterTimeout)
{
    PosixIPCServer::Options o = options();
    o.waiterTimeout = waiterTimeout;
    server_ = std::make_unique<PosixIPCServer>(&app_, serviceMode, std::move(o));
    // A failing ASSERT returns from this function only; the calling test carries on unless it
    // checks for a fatal failure.
    ASSERT_TRUE(server_->start());
    ASSERT_TRUE(client().waitForSocket());
}

std::vector<std::string> DispatcherTest::posted()
{
    // Commands queue their events, so the recorder sees them only once the loop has run.
    TestEventLoop::pumpEvents();
    std::vector<std::string> out;
    for (std::size_t i = 0; i < recorder_->size(); ++i)
        out.push_back(describe(recorder_->at(i)));
    recorder_->clear();
    return out;
}

namespace {

// The quotes keep an empty text visible, as '' at the end of a description. Quotes inside the text
// are not escaped.
std::string quoted(const wxString& text)
{
    std::string out = "'";
    out += text.utf8_string();
    out += '\'';
    return out;
}

} // namespace

// Tries the payload types in turn and looks at the event's own text only if there is no payload.
// Event 40 with address 5 on connection 1 as a QualifiedAddressPayload gives "40 Q 5 1".
std::string DispatcherTest::describe(const wxThreadEvent& event)
{
    std::string d = std::to_string(event.GetId());
    const wxAny& any = payloadOf(event);
    if (any.CheckType<QualifiedAddressPayload>()) {
        const auto p = any.As<QualifiedAddressPayload>();
        d += " Q " + std::to_string(p.address) + " " + std::to_string(p.connectionId);
    } else if (any.CheckType<AddressConnIdStringPayload>()) {
        const auto p = any.As<AddressConnIdStringPayload>();
        d += " A " + std::to_string(p.address) + " " + std::to_string(p.connectionId) + " " + quoted(p.string);
    } else if (any.CheckType<StringPayload>()) {
        d += " S " + quoted(any.As<StringPayload>().string);
    } else if (any.CheckType<HostPortPayload>()) {
        const auto p = any.As<HostPortPayload>();
        d += " H " + quoted(p.host) + " " + std::to_string(p.port);
    } else if (any.CheckType<ReversePayload>()) {
        const auto p = any.As<ReversePayload>();
        d += " R " + quoted(p.serverSerial) + " " + quoted(p.clientHost) + " " + std::to_string(p.clientPort);
    } else if (any.CheckType<RenameServerByHostnamePortEvent>()) {
        const auto p = any.As<RenameServerByHostnamePortEvent>();
        d += " N " + quoted(p.hostname) + " " + std::to_string(p.port) + " " + quoted(p.newName);
    } else if (any.CheckType<DeviceEvent>()) {
        const auto p = any.As<DeviceEvent>();
        d += " D " + std::to_string(p.address) + " " + std::to_string(p.connectionId) + " " + std::to_string(p.state);
    } else if (any.CheckType<ClearAutoUsePayload>()) {
        d += " C " + quoted(any.As<ClearAutoUsePayload>().target);
    } else if (any.CheckType<AppExitRequestPayload>()) {
        d += std::string(" X ") + (any.As<AppExitRequestPayload>().confirmIfInUse ? "1" : "0");
    } else if (!any.IsNull()) {
        // A payload type not listed above still shows, so it can't pass for an event without one.
        d += " ?";
    } else if (!event.GetString().empty()) {
        d += " T " + quoted(event.GetString());
    }
    return d;
}
