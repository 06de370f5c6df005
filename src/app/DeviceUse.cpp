#include "app/DeviceUse.h"

#include "app/AutoUseKeys.h"
#include "app/DeviceTableLookup.h"
#include "app/HandlerTable.h"
#include "app/LocalApplication.h"
#include "base/LocalizedStrings.h"
#include "base/Product.h"
#include "control/IPCServer.h"
#include "events/BindAckEvent.h"
#include "events/EventBus.h"
#include "events/EventIds.h"
#include "events/IgnoreDevicePayload.h"
#include "events/MessageBoxEvent.h"
#include "events/PayloadAccess.h"
#include "events/SetDeviceNicknamePayload.h"
#include "events/ThreadDelayedEventPoster.h"
#include "events/UnbindAckEvent.h"

#include <wx/log.h>
#include <wx/time.h>

namespace {

constexpr std::int32_t kErrorBoxStyle = 0x204; // wxOK | wxICON_ERROR
// The answer of a USE that finds no bridge to attach with.
constexpr const char* kBridgeNotRunning = "FAILED: USB device bridge not running";

// With no poster handed in, each call makes a new one. The constructor therefore calls this once
// and shares the result between the auto-use rules and the custom events.
std::shared_ptr<DelayedEventPoster> posterOf(const DeviceUseTiming& timing)
{
    return timing.poster ? timing.poster : std::make_shared<ThreadDelayedEventPoster>();
}

// The parts read the clock as given: the default is set once, here.
DeviceUseTiming withClock(DeviceUseTiming timing)
{
    if (!timing.nowMs)
        timing.nowMs = [] { return static_cast<std::int64_t>(wxGetUTCTimeMillis().GetValue()); };
    return timing;
}

// The path is worked out when the vault asks for it, not here, because this runs in the
// application's constructor, before the settings are loaded. A settings file "/tmp/a.conf" gives
// "/tmp/a.conf.pwkey"; no settings file gives an empty path. The lambda keeps a reference to the
// application, which must outlive it.
PasswordVault::PathFunction keyPathOf(LocalApplication& app, const DeviceUseTiming& timing)
{
    if (timing.passwordKeyPath)
        return timing.passwordKeyPath;
    return [&app] {
        const wxString settingsFile = app.settings().localFilePath();
        return settingsFile.empty() ? wxString() : settingsFile + ".pwkey";
    };
}

void queueMessage(const wxString& text)
{
    queuePayload(EVENT_DISPLAY_COALESCABLE_MESSAGE_BOX, MessageBoxEvent(text, kErrorBoxStyle));
}

void queueDeviceEvent(int id, std::uint32_t address, std::uint16_t connectionId)
{
    QualifiedAddressPayload p;
    p.address = address;
    p.connectionId = connectionId;
    queuePayload(id, p);
}

} // namespace

DeviceUse::DeviceUse(LocalApplication& app, DeviceUseTiming timing)
    : app_(app), timing_(withClock(std::move(timing))), poster_(posterOf(timing_)), autoUse_(app, *poster_, timing_),
      passwords_(app, keyPathOf(app, timing_), timing_.nowMs, timing_.passwordRetryWindowMs), hooks_(app),
      customEvents_(app, *poster_, timing_.powerOnDelay)
{
}

DeviceUse::~DeviceUse() = default;

// ---- use ----

void DeviceUse::handleUseDevice(wxThreadEvent& event)
{
    // A use queued or delayed before the stop began is dropped: nothing may
    // be bound (or a bridge made) while everything is being released.
    if (app_.isStopping()) {
        wxLogMessage("Device use ignored: %s is stopping", kProductName);
        return;
    }
    QualifiedAddressPayload p;
    if (!readPayload(event, p))
        return;
    if (!app_.getClientDriver())
        app_.ensureClientDriver();
    if (!app_.getClientDriver()) {
        // Said at once rather than left to the waiter's time-out, which
        // would hide why nothing was attached.
        wxLogMessage("Device %u of connection %u not used: the USB device bridge is not running",
                     static_cast<unsigned>(p.address), static_cast<unsigned>(p.connectionId));
        if (app_.getIpcServer())
            app_.getIpcServer()->refuseDeviceUse(p.address, p.connectionId, kBridgeNotRunning);
        return;
    }
    const auto held = app_.getServerTable()->hold();
    const TableDevice found = findTableDevice(app_, p.connectionId, p.address);
    if (!found.device)
        return;
    hooks_.runClientHooks(ClientHooks::Hook::BeforeBind, *found.device, *found.server());
    queueDeviceEvent(EVENT_PERFORM_USE_DEVICE, p.address, p.connectionId);
}

// ---- stop using ----

void DeviceUse::handleStopUsingDevice(wxThreadEvent& event)
{
    QualifiedAddressPayload p;
    if (!readPayload(event, p))
        return;
    const bool mayStopAnyone = app_.isAdminMode() || app_.isDaemonMode();
    const auto held = app_.getServerTable()->hold();
    const TableDevice found = findTableDevice(app_, p.connectionId, p.address);
    if (!found.record) {
        if (mayStopAnyone)
            queueDeviceEvent(EVENT_PERFORM_STOP_USING_DEVICE, p.address, p.connectionId);
        return;
    }
    if (found.device && boundToThisClient(*found.device))
        autoUse_.clearAutoUseForDevice(*found.device, *found.server());
    else if (!mayStopAnyone)
        return;
    if (found.device)
        hooks_.runClientHooks(ClientHooks::Hook::BeforeUnbind, *found.device, *found.server());
    queueDeviceEvent(EVENT_PERFORM_STOP_USING_DEVICE, p.address, p.connectionId);
}

// ---- bind answers ----

void DeviceUse::handleBindAck(wxThreadEvent& event)
{
    event.Skip(); // the control server's waiters need the answer too
    BindAckEvent ack;
    if (!readPayload(event, ack))
        return;
    if (ack.result == BindAckEvent::RESULT_BOUND)
        handleBindAckSucceeded(ack);
    else
        handleBindAckFailed(ack);
}

void DeviceUse::handleBindAckSucceeded(const BindAckEvent& bindAck)
{
    if (bindAck.address == 0)
        return;
    const auto held = app_.getServerTable()->hold();
    const TableDevice found = findTableDevice(app_, bindAck.connectionId, bindAck.address);
    if (found.device)
        hooks_.runClientHooks(ClientHooks::Hook::AfterBind, *found.device, *found.server());
    passwords_.storePendingPassword(bindAck.address, bindAck.connectionId);
}

void DeviceUse::handleBindAckFailed(const BindAckEvent& bindAck)
{
    const wxString errorText = wxString::Format(getLocalizedString("ERROR_USING_DEVICE"), wxString());
    if (bindAck.address == 0) {
        queueMessage(errorText);
        return;
    }
    const std::int32_t result = bindAck.result;
    bool serverOrAllOn = false;
    wxString host, product;
    {
        const auto held = app_.getServerTable()->hold();
        const TableDevice found = findTableDevice(app_, bindAck.connectionId, bindAck.address);
        if (found.device) {
            const DeviceEvent& d = *found.device;
            const ConnectionEvent& server = *found.server();
            host = server.host;
            product = d.product;
            const wxString k = serverKeyFor(app_, server);
            const bool allOn = AutoUseKeys::isOn(app_, AutoUseKeys::all());
            serverOrAllOn = allOn || AutoUseKeys::isOn(app_, AutoUseKeys::server(k));
            const bool applies =
                serverOrAllOn ||
                AutoUseKeys::isOn(app_, AutoUseKeys::devicePort(k, d.idProduct, d.idVendor, d.address)) ||
                AutoUseKeys::isOn(app_, AutoUseKeys::device(k, d.idProduct, d.idVendor)) ||
                AutoUseKeys::isOn(app_, AutoUseKeys::port(k, d.address));
            if (applies) {
                if (result == BindAckEvent::RESULT_ERROR) {
                    // An auto-used device is retried instead of shown as failed.
                    autoUse_.retryAutoUse(bindAck.address, bindAck.connectionId);
                    wxLogMessage("Retrying to use device at address %u on server %s (%s:%u), the previous bind "
                                 "failed with an error (see server log)",
                                 static_cast<unsigned>(bindAck.address), server.serverName, server.host,
                                 static_cast<unsigned>(server.port));
                    return;
                }
                const bool passwordRefusal =
                    result == BindAckEvent::RESULT_PASSWORD_REQUIRED || result == BindAckEvent::RESULT_WRONG_PASSWORD;
                if (result == BindAckEvent::RESULT_NOT_AUTHORIZED) {
                    app_.writeString(AutoUseKeys::devicePort(k, d.idProduct, d.idVendor, d.address), "0");
                    app_.writeString(AutoUseKeys::device(k, d.idProduct, d.idVendor), "0");
                    app_.writeString(AutoUseKeys::port(k, d.address), "0");
                } else if (!passwordRefusal ||
                           passwords_.lookupPresavedPassword(bindAck.address, bindAck.connectionId).empty()) {
                    autoUse_.disableAutoUseForDevice(d, server);
                }
            }
        }
    }

    switch (result) {
    case BindAckEvent::RESULT_ERROR:
        queueMessage(errorText);
        break;
    case BindAckEvent::RESULT_NOT_AUTHORIZED:
        if (serverOrAllOn)
            wxLogMessage("%s", wxString::Format(getLocalizedString("UNAUTHORIZED_AUTO_USE_HUB_DEVICE"), host, product));
        else
            queueMessage(getLocalizedString("NOT_AUTHORIZED"));
        break;
    case BindAckEvent::RESULT_PASSWORD_REQUIRED:
    case BindAckEvent::RESULT_WRONG_PASSWORD:
        passwords_.handlePasswordRefusal(bindAck);
        break;
    default:
        break;
    }
}

// ---- unbind answers ----

void DeviceUse::handleUnbindAck(wxThreadEvent& event)
{
    UnbindAckEvent ack;
    if (!readPayload(event, ack))
        return;
    const auto held = app_.getServerTable()->hold();
    const TableDevice found = findTableDevice(app_, ack.connectionId, ack.address);
    if (!found.device)
        return;
    if (ack.result == 2 && boundToThisClient(*found.device)) {
        wxLogMessage("You were just kicked off '%s'", found.device->product);
        QualifiedAddressPayload kicked;
        kicked.address = ack.address;
        kicked.connectionId = ack.connectionId;
        app_.getServerTable()->noteKickedOff(kicked);
    }
    hooks_.runClientHooks(ClientHooks::Hook::AfterUnbind, *found.device, *found.server());
}

// ---- deferral, ignore, rename ----

void DeviceUse::handleDeferDeviceUse(wxThreadEvent& event)
{
    QualifiedAddressPayload p;
    if (readPayload(event, p))
        app_.getServerTable()->deferDevice(p);
}

void DeviceUse::handleIgnoreDevice(wxThreadEvent& event)
{
    IgnoreDevicePayload p;
    if (readPayload(event, p))
        queuePayload(EVENT_SEND_IGNORE_DEVICE, p);
}

void DeviceUse::handleDeviceRename(wxThreadEvent& event)
{
    AddressConnIdStringPayload p;
    if (!readPayload(event, p))
        return;
    const auto held = app_.getServerTable()->hold();
    const TableDevice found = findTableDevice(app_, p.connectionId, 0);
    if (!found.record)
        return;
    const std::optional<DeviceEvent> device = found.record->findDevice(p.address);
    if (!device)
        return;
    SetDeviceNicknamePayload n;
    n.connectionId = p.connectionId;
    n.nickname = p.string;
    if (app_.readBool("/General/QualifyNicknameByAddress", false)) {
        n.address = p.address;
        n.idVendor = 0xFFFF;
        n.idProduct = 0xFFFF;
    } else {
        n.address = device->address;
        n.idVendor = device->idVendor;
        n.idProduct = device->idProduct;
        if (app_.readBool("/General/QualifyNicknameBySerial", true))
            n.deviceSerial = device->deviceSerial;
    }
    queuePayload(EVENT_SET_DEVICE_NICKNAME, n);
}

namespace {

const HandlerTable<DeviceUse>& deviceUseHandlers()
{
    static const HandlerTable<DeviceUse> table{
        {EVENT_USE_DEVICE, &DeviceUse::handleUseDevice},
        {EVENT_BIND_ACK, &DeviceUse::handleBindAck},
        {EVENT_UNBIND_ACK, &DeviceUse::handleUnbindAck},
        {EVENT_STOP_USING_DEVICE, &DeviceUse::handleStopUsingDevice},
        {EVENT_DEFER_DEVICE_USE, &DeviceUse::handleDeferDeviceUse},
        {EVENT_IGNORE_DEVICE, &DeviceUse::handleIgnoreDevice},
        {EVENT_DEVICE_RENAME, &DeviceUse::handleDeviceRename},
    };
    return table;
}

} // namespace

void DeviceUse::bindHandlers(wxEvtHandler& on)
{
    deviceUseHandlers().bind(on, *this);
    autoUse_.bindHandlers(on);
    passwords_.bindHandlers(on);
    hooks_.bindHandlers(on);
    customEvents_.bindHandlers(on);
}

void DeviceUse::unbindHandlers(wxEvtHandler& on)
{
    deviceUseHandlers().unbind(on, *this);
    autoUse_.unbindHandlers(on);
    passwords_.unbindHandlers(on);
    hooks_.unbindHandlers(on);
    customEvents_.unbindHandlers(on);
}
