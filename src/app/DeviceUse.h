#pragma once
// The application's side of using and releasing devices: a use request
// becomes a bind request to the device's server (after the before-bind
// hooks), the server's answer is acted on (after-bind hook and password store
// on success; message, retry, rule switch-off or password handling on a
// refusal; a deferral waits for the device to be reported free), a stop-using
// request becomes an unbind request, and rename and ignore requests go to the
// server. Owns the parts it works with: the auto-use rules, the stored device
// passwords, the client hooks, the custom events and the delayed poster.
// Owned by LocalApplication; every handler runs on the main thread and holds
// the connection-list lock while it looks at the table, runs hooks and queues
// its events.

#include <memory>
#include <wx/event.h>

#include "app/AutoUseRules.h"
#include "app/ClientHooks.h"
#include "app/CustomEvents.h"
#include "app/DevicePasswords.h"
#include "app/DeviceUseTiming.h"
#include "events/DelayedEventPoster.h"

class BindAckEvent;
class LocalApplication;

class DeviceUse {
public:
    explicit DeviceUse(LocalApplication& app, DeviceUseTiming timing = DeviceUseTiming());
    ~DeviceUse();
    DeviceUse(const DeviceUse&) = delete;
    DeviceUse& operator=(const DeviceUse&) = delete;

    void handleUseDevice(wxThreadEvent& event);       // EVENT_USE_DEVICE, QualifiedAddressPayload
    void handleStopUsingDevice(wxThreadEvent& event); // EVENT_STOP_USING_DEVICE, QualifiedAddressPayload
    void handleBindAck(wxThreadEvent& event);         // EVENT_BIND_ACK, BindAckEvent; calls Skip
    void handleUnbindAck(wxThreadEvent& event);       // EVENT_UNBIND_ACK, UnbindAckEvent
    void handleDeferDeviceUse(wxThreadEvent& event);  // EVENT_DEFER_DEVICE_USE, QualifiedAddressPayload
    void handleIgnoreDevice(wxThreadEvent& event);    // EVENT_IGNORE_DEVICE, IgnoreDevicePayload
    void handleDeviceRename(wxThreadEvent& event);    // EVENT_DEVICE_RENAME, AddressConnIdStringPayload

    void handleBindAckSucceeded(const BindAckEvent& bindAck);
    void handleBindAckFailed(const BindAckEvent& bindAck);

    AutoUseRules& autoUse() { return autoUse_; }
    DevicePasswords& passwords() { return passwords_; }
    ClientHooks& hooks() { return hooks_; }
    CustomEvents& customEvents() { return customEvents_; }

    // Binds (unbinds) this part's handlers on the application object.
    void bindHandlers(wxEvtHandler& on);
    void unbindHandlers(wxEvtHandler& on);

private:
    LocalApplication& app_;
    DeviceUseTiming timing_;
    std::shared_ptr<DelayedEventPoster> poster_;
    AutoUseRules autoUse_;
    DevicePasswords passwords_;
    ClientHooks hooks_;
    CustomEvents customEvents_;
};
