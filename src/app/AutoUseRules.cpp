/*
 * Decides when a device is used without a request for it, and switches the stored rules that say
 * so. A device reported free goes through decideAutoUse, which looks for a covering rule and then
 * queues EVENT_USE_DEVICE at once, posts it after a delay, or leaves it to a running wait for a
 * virtual port. Those waits live in portHolds_ under holdsLock_ and end by their delay or through
 * portFreed. Requests that name just a device or a server are completed from the server table and
 * queued again as toggle events, whose handlers flip the setting and start the use.
 */
#include "app/AutoUseRules.h"

#include "app/AutoUseKeys.h"
#include "app/DeviceTableLookup.h"
#include "app/HandlerTable.h"
#include "app/LocalApplication.h"
#include "events/ClearAutoUsePayload.h"
#include "events/DelayedEventPoster.h"
#include "events/EventBus.h"
#include "events/EventIds.h"
#include "events/PayloadAccess.h"
#include "events/ToggleAutoUsePayload.h"

#include <algorithm>
#include <climits>
#include <vector>
#include <wx/wxcrt.h>

namespace {

// Tests the in-use bit alone, so a state with other bits set still counts as free;
// useDevicesFreedForPort is stricter and wants exactly STATE_PRESENT.
bool lacksInUse(std::uint8_t state)
{
    return (state & DeviceEvent::STATE_IN_USE) == 0;
}

std::unique_ptr<wxThreadEvent> useEvent(std::uint32_t address, std::uint16_t connectionId)
{
    QualifiedAddressPayload p;
    p.address = address;
    p.connectionId = connectionId;
    std::unique_ptr<wxThreadEvent> e(newThreadEvent(EVENT_USE_DEVICE));
    e->SetPayload(p);
    return e;
}

void queueUse(std::uint32_t address, std::uint16_t connectionId)
{
    // release() gives up ownership, so nothing here deletes the event once it is queued.
    queueThreadEvent(useEvent(address, connectionId).release());
}

} // namespace

AutoUseRules::AutoUseRules(LocalApplication& app, DelayedEventPoster& poster, const DeviceUseTiming& timing)
    : app_(app), poster_(poster), timing_(timing)
{
}

// Skips leading blanks and one sign, then reads digits up to the first other character: " -12abc"
// gives -12, and text without digits gives 0. Numbers beyond the range of int are cut to its ends.
int AutoUseRules::leadingNumber(const wxString& text)
{
    std::size_t i = 0;
    while (i < text.length() && wxIsspace(text[i]))
        ++i;
    bool negative = false;
    if (i < text.length() && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }
    long long value = 0;
    for (; i < text.length() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i].GetValue() - '0');
        // Tested after each digit, so value stays far below the limit of long long however long
        // the text is. "-2147483648" also leaves here, with INT_MIN, which is its exact value.
        if (value > INT_MAX)
            return negative ? INT_MIN : INT_MAX;
    }
    return static_cast<int>(negative ? -value : value);
}

// 0 means use at once. A negative number is returned as it stands, takes the delayed path in the
// callers, and is cut to 0 in useDeviceAfterDelay.
int AutoUseRules::autoUseDelaySeconds()
{
    wxString text;
    app_.readString("/General/AutoUseDelaySec", text, "0");
    return leadingNumber(text);
}

// ---- using ----

void AutoUseRules::useAfter(std::uint32_t address, std::uint16_t connectionId, std::chrono::milliseconds delay)
{
    poster_.postAfter(delay, useEvent(address, connectionId));
}

void AutoUseRules::useDeviceAfterDelay(std::uint32_t address, std::uint16_t connectionId, int delaySeconds)
{
    useAfter(address, connectionId, timing_.secondUnit * std::max(delaySeconds, 0));
}

// The path taken right after a rule is switched on: unlike decideAutoUse it looks at neither the
// port holds nor the kicked-off mark.
void AutoUseRules::startAutoUse(std::uint32_t address, std::uint16_t connectionId)
{
    const int delay = autoUseDelaySeconds();
    if (delay == 0)
        queueUse(address, connectionId);
    else
        useDeviceAfterDelay(address, connectionId, delay);
}

// True means that a rule covers the device, even if its use is only delayed or held; false means
// that no rule applies or the application is stopping.
bool AutoUseRules::decideAutoUse(const DeviceEvent& device, const ConnectionEvent& server)
{
    // During the stop the bridge detaches devices and their servers report
    // them free: the rules must not take them again.
    if (app_.isStopping())
        return false;
    const wxString k = serverKeyFor(app_, server);
    if (AutoUseKeys::coveringRule(app_, k, device.idProduct, device.idVendor, device.address) == AutoUseRule::None)
        return false;
    // Comes before the delay setting: the hold has its own single retry, and posting here as well
    // would request the device again on every free report.
    if (heldForPort(device.address, device.connectionId))
        return true;
    const int delay = autoUseDelaySeconds();
    if (delay != 0) {
        useDeviceAfterDelay(device.address, device.connectionId, delay);
        return true;
    }
    // Reached only when the delay is 0; with a configured delay this path does not take the
    // kicked-off mark.
    if (app_.getServerTable()->takeKickedOff(device.address, device.connectionId)) {
        // Whoever kicked us off gets a moment with the device first.
        useAfter(device.address, device.connectionId, timing_.kickedOffDelay);
    } else {
        queueUse(device.address, device.connectionId);
    }
    return true;
}

int AutoUseRules::retryDelaySeconds()
{
    wxString text;
    app_.readString("/General/RetryAutoUseDelaySec", text, "2");
    // An explicit "0" and text without a number both end as 2 seconds, so a failed use is not
    // repeated without a pause. A negative number passes through and is cut to 0 by the callers.
    const int delay = leadingNumber(text);
    return delay == 0 ? 2 : delay;
}

void AutoUseRules::retryAutoUse(std::uint32_t address, std::uint16_t connectionId)
{
    useDeviceAfterDelay(address, connectionId, retryDelaySeconds());
}

// ---- devices waiting for a virtual port ----

void AutoUseRules::holdForPort(std::uint32_t address, std::uint16_t connectionId)
{
    // The setting is read before holdsLock_ is taken, so the lock is not held across a settings
    // access.
    const std::int64_t delayMs =
        static_cast<std::int64_t>(std::max(retryDelaySeconds(), 0)) * timing_.secondUnit.count();
    const std::int64_t now = timing_.nowMs();
    std::lock_guard<std::mutex> lock(holdsLock_);
    // A hold ends with its delay: the ones past it go before the list grows.
    if (portHolds_.size() >= kHoldsBeforeSweep)
        std::erase_if(portHolds_, [now](const auto& entry) { return entry.second.untilMs <= now; });
    // Replaces an earlier hold of the same device, so another failure starts a full new wait with
    // its retry still to be queued. Adding at least 1 ms keeps untilMs above 0, the value
    // portFreed uses as its mark, for any clock that does not go negative.
    portHolds_[{connectionId, address}] = PortHold{now + std::max<std::int64_t>(delayMs, 1), false};
}

bool AutoUseRules::heldForPort(std::uint32_t address, std::uint16_t connectionId)
{
    std::lock_guard<std::mutex> lock(holdsLock_);
    const auto it = portHolds_.find({connectionId, address});
    if (it == portHolds_.end())
        return false;
    const std::int64_t now = timing_.nowMs();
    // A hold marked by portFreed has untilMs 0 and therefore counts as over too. Erasing it here
    // means useDevicesFreedForPort no longer finds it, so the device is not requested a second
    // time.
    if (now >= it->second.untilMs) {
        portHolds_.erase(it);
        return false;
    }
    // One try per delay, however often the server reports the device free.
    if (!it->second.retryQueued) {
        it->second.retryQueued = true;
        // Waits only for what is left: a hold until 5000 that is asked about at 3200 posts its
        // retry after 1800 ms. holdsLock_ is held during the call and is not recursive, so the
        // poster must not come back into the holds from within it.
        useAfter(address, connectionId, std::chrono::milliseconds(it->second.untilMs - now));
    }
    return true;
}

void AutoUseRules::portFreed()
{
    {
        std::lock_guard<std::mutex> lock(holdsLock_);
        if (portHolds_.empty())
            return;
        // 0 tells a hold ended by a freed port from one whose delay ran out, which keeps its
        // positive time. Every hold is marked, since none records which port it waits for. A
        // device held again before the queued call runs gets a new time and is left waiting.
        for (auto& [key, hold] : portHolds_)
            hold.untilMs = 0;
    }
    // Without a handler the holds stay marked, and the next heldForPort for such a device erases
    // its hold and lets the usual decision go on.
    wxEvtHandler* main = app_.eventHandler();
    if (!main)
        return;
    // The weak pointer is tested when the call runs, not when it is queued: once alive_ has gone
    // with this object, the call does nothing and does not touch this.
    main->CallAfter([this, alive = std::weak_ptr<bool>(alive_)] {
        if (alive.lock())
            useDevicesFreedForPort();
    });
}

void AutoUseRules::useDevicesFreedForPort()
{
    if (app_.isStopping())
        return;
    // Held to the end of the function because the loop below uses pointers into the table. The
    // table is held before holdsLock_ is taken; code that needs both must keep this order, or two
    // threads could block each other.
    const auto held = app_.getServerTable()->hold();
    std::vector<DeviceKey> freed;
    {
        std::lock_guard<std::mutex> lock(holdsLock_);
        for (auto it = portHolds_.begin(); it != portHolds_.end();) {
            if (it->second.untilMs == 0) {
                // The key is copied before erase destroys the entry. Collecting the keys first
                // also lets holdsLock_ go before settings are read and events queued.
                freed.push_back(it->first);
                it = portHolds_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // The map's key has the connection id first and the address second, the reverse of the
    // parameter lists in this class.
    for (const auto& [connectionId, address] : freed) {
        const TableDevice found = findTableDevice(app_, connectionId, address);
        if (!found.device || found.device->state != DeviceEvent::STATE_PRESENT)
            continue; // gone or taken: a later free report decides
        const wxString k = serverKeyFor(app_, *found.server());
        // The rules are read again, since the covering one may have been switched off during the
        // wait. The use is queued without the configured auto-use delay.
        if (AutoUseKeys::coveringRule(app_, k, found.device->idProduct, found.device->idVendor, address) !=
            AutoUseRule::None)
            queueUse(address, connectionId);
    }
}

// ---- switching rules off for a device ----

void AutoUseRules::clearAutoUseForDevice(const DeviceEvent& device, const ConnectionEvent& server)
{
    const wxString k = serverKeyFor(app_, server, device.serverSerial);
    const wxString keys[] = {
        AutoUseKeys::devicePort(k, device.idProduct, device.idVendor, device.address),
        AutoUseKeys::device(k, device.idProduct, device.idVendor),
        AutoUseKeys::port(k, device.address),
        AutoUseKeys::server(k),
        AutoUseKeys::all(),
    };
    // Only rules that read as on are written, so missing keys are not created. Switching off the
    // server rule or the rule for all devices affects other devices as well.
    for (const wxString& key : keys) {
        if (AutoUseKeys::isOn(app_, key))
            app_.writeString(key, "0");
    }
}

// Unlike clearAutoUseForDevice, this writes "0" to all five keys without reading them first, and
// forms the server key from the server's record without the device's serverSerial.
void AutoUseRules::disableAutoUseForDevice(const DeviceEvent& device, const ConnectionEvent& server)
{
    const wxString k = serverKeyFor(app_, server);
    app_.writeString(AutoUseKeys::all(), "0");
    app_.writeString(AutoUseKeys::server(k), "0");
    app_.writeString(AutoUseKeys::devicePort(k, device.idProduct, device.idVendor, device.address), "0");
    app_.writeString(AutoUseKeys::device(k, device.idProduct, device.idVendor), "0");
    app_.writeString(AutoUseKeys::port(k, device.address), "0");
}

// ---- switches ----

void AutoUseRules::handleToggleAutoUseAll(wxThreadEvent&)
{
    // Only switching on acts at once; after switching off, devices already in use stay in use.
    if (app_.toggleSettingValue(AutoUseKeys::all()) != "1")
        return;
    const auto held = app_.getServerTable()->hold();
    for (const auto& [id, record] : app_.getServerTable()->recordsHeld()) {
        if (!record || !record->connection)
            continue;
        for (const DeviceEvent& d : record->devices) {
            if (lacksInUse(d.state))
                startAutoUse(d.address, record->connection->connectionId);
        }
    }
}

void AutoUseRules::handleToggleAutoUseHub(wxThreadEvent& event)
{
    ToggleAutoUsePayload p;
    if (!readPayload(event, p))
        return;
    // Takes the place of a server record, so that the key is formed by the same function as in
    // decideAutoUse and the switch reaches the rule read there.
    ConnectionEvent identity;
    identity.serverName = p.serverName;
    identity.interfaceName = p.serverInterfaceName;
    if (app_.toggleSettingValue(AutoUseKeys::server(serverKeyFor(app_, identity, p.serverSerial))) != "1")
        return;
    const auto held = app_.getServerTable()->hold();
    for (const auto& [id, record] : app_.getServerTable()->recordsHeld()) {
        if (!record || !record->connection)
            continue;
        const ConnectionEvent& c = *record->connection;
        // One rule can cover several connections: when servers are told apart by name and
        // interfaces are not considered, two records with the same serverName both match, and the
        // free devices of both are started.
        const bool same = app_.qualifiesByName() ? c.serverName == p.serverName : c.serverSerial == p.serverSerial;
        if (!same || (app_.qualifiesByInterface() && c.interfaceName != p.serverInterfaceName))
            continue;
        for (const DeviceEvent& d : record->devices) {
            if (lacksInUse(d.state))
                startAutoUse(d.address, c.connectionId);
        }
    }
}

void AutoUseRules::toggleDeviceRule(wxThreadEvent& event, DeviceRule flipped)
{
    ToggleAutoUsePayload p;
    if (!readPayload(event, p))
        return;
    ConnectionEvent identity;
    identity.serverName = p.serverName;
    identity.interfaceName = p.serverInterfaceName;
    const wxString k = serverKeyFor(app_, identity, p.serverSerial);
    const wxString devicePort = AutoUseKeys::devicePort(k, p.idProduct, p.idVendor, p.address);
    const wxString device = AutoUseKeys::device(k, p.idProduct, p.idVendor);
    const wxString port = AutoUseKeys::port(k, p.address);

    // Refers to one of the three strings above rather than copying it; the loop below depends on
    // that.
    const wxString& own = flipped == DeviceRule::DevicePort ? devicePort
                          : flipped == DeviceRule::Device   ? device
                                                            : port;
    // The state is the one carried by the event, not a fresh look at the table, so it is as old as
    // the request.
    if (app_.toggleSettingValue(own) == "1" && lacksInUse(p.state))
        startAutoUse(p.address, p.connectionId);
    // At most one device-level rule of a device is on after any switch.
    for (const wxString* other : {&devicePort, &device, &port}) {
        // Compares addresses, which singles out the flipped rule without comparing text. With the
        // device rule on, switching on the port rule leaves port at "1" and writes "0" to device
        // and devicePort; the others are also written when the flipped rule went off.
        if (other != &own)
            app_.writeString(*other, "0");
    }
}

void AutoUseRules::handleToggleAutoUseDevicePort(wxThreadEvent& event)
{
    toggleDeviceRule(event, DeviceRule::DevicePort);
}

void AutoUseRules::handleToggleAutoUseDevice(wxThreadEvent& event)
{
    toggleDeviceRule(event, DeviceRule::Device);
}

void AutoUseRules::handleToggleAutoUsePort(wxThreadEvent& event)
{
    toggleDeviceRule(event, DeviceRule::Port);
}

// ---- requests naming a device or a server ----

void AutoUseRules::postToggleAutoUse(std::uint32_t address, std::uint16_t connectionId, int eventId)
{
    // The hold must outlast the copying below, as found points into the table. The rule itself is
    // flipped later, by the handler of the queued event; a device no longer in the table is
    // dropped silently.
    const auto held = app_.getServerTable()->hold();
    const TableDevice found = findTableDevice(app_, connectionId, address);
    if (!found.device)
        return;
    const DeviceEvent& d = *found.device;
    ToggleAutoUsePayload p;
    p.serverSerial = d.serverSerial;
    p.serverName = found.server()->serverName;
    p.serverInterfaceName = found.server()->interfaceName;
    p.idProduct = d.idProduct;
    p.idVendor = d.idVendor;
    p.address = d.address;
    p.connectionId = d.connectionId;
    p.state = d.state;
    queuePayload(eventId, p);
}

void AutoUseRules::handleAutoUseDevicePort(wxThreadEvent& event)
{
    QualifiedAddressPayload p;
    if (readPayload(event, p))
        postToggleAutoUse(p.address, p.connectionId, EVENT_TOGGLE_AUTO_USE_DEVICE_PORT);
}

void AutoUseRules::handleAutoUseDevice(wxThreadEvent& event)
{
    QualifiedAddressPayload p;
    if (readPayload(event, p))
        postToggleAutoUse(p.address, p.connectionId, EVENT_TOGGLE_AUTO_USE_DEVICE);
}

void AutoUseRules::handleAutoUsePort(wxThreadEvent& event)
{
    QualifiedAddressPayload p;
    if (readPayload(event, p))
        postToggleAutoUse(p.address, p.connectionId, EVENT_TOGGLE_AUTO_USE_PORT);
}

void AutoUseRules::handleAutoUseHub(wxThreadEvent& event)
{
    const wxString name = eventText(event);
    const auto held = app_.getServerTable()->hold();
    for (const auto& [id, record] : app_.getServerTable()->recordsHeld()) {
        if (!record || !record->connection || record->connection->serverName != name)
            continue;
        const ConnectionEvent& c = *record->connection;
        ToggleAutoUsePayload p;
        p.serverSerial = c.serverSerial;
        p.serverName = c.serverName;
        p.serverInterfaceName = c.interfaceName;
        queuePayload(EVENT_TOGGLE_AUTO_USE_HUB, p);
        // Stops at the first match because handleToggleAutoUseHub visits all matching records
        // itself; a second event for the same server key would flip the rule back.
        return;
    }
}

void AutoUseRules::handleClearAutoUse(wxThreadEvent& event)
{
    ClearAutoUsePayload p;
    if (!readPayload(event, p))
        return;
    // The keys of all five rules lie under this group, and a missing key reads as off, so removing
    // it switches every rule off. Other targets change nothing.
    if (p.target == "*")
        app_.settings().deleteGroup("/AutoShare", true);
}

namespace {

const HandlerTable<AutoUseRules>& autoUseRulesHandlers()
{
    // Built on the first call and then shared, so binding and unbinding work from the same
    // entries.
    static const HandlerTable<AutoUseRules> table{
        {EVENT_TOGGLE_AUTO_USE_DEVICE_PORT, &AutoUseRules::handleToggleAutoUseDevicePort},
        {EVENT_TOGGLE_AUTO_USE_DEVICE, &AutoUseRules::handleToggleAutoUseDevice},
        {EVENT_TOGGLE_AUTO_USE_PORT, &AutoUseRules::handleToggleAutoUsePort},
        {EVENT_TOGGLE_AUTO_USE_HUB, &AutoUseRules::handleToggleAutoUseHub},
        {EVENT_TOGGLE_AUTO_USE_ALL, &AutoUseRules::handleToggleAutoUseAll},
        {EVENT_AUTO_USE_DEVICE_PORT, &AutoUseRules::handleAutoUseDevicePort},
        {EVENT_AUTO_USE_PORT, &AutoUseRules::handleAutoUsePort},
        {EVENT_AUTO_USE_HUB, &AutoUseRules::handleAutoUseHub},
        {EVENT_AUTO_USE_DEVICE, &AutoUseRules::handleAutoUseDevice},
        {EVENT_CLEAR_AUTO_USE, &AutoUseRules::handleClearAutoUse},
    };
    return table;
}

} // namespace

void AutoUseRules::bindHandlers(wxEvtHandler& on)
{
    autoUseRulesHandlers().bind(on, *this);
}

// Takes effect only on the handler that was given to bindHandlers; events bound there call into
// this object, so it must be unbound before the object goes.
void AutoUseRules::unbindHandlers(wxEvtHandler& on)
{
    autoUseRulesHandlers().unbind(on, *this);
}
