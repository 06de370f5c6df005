#pragma once
// The auto-use rules: settings under "/AutoShare/" (all, server, devicePort,
// device, port; key formats in AutoUseKeys) that make the client use a device
// without a "USE" request whenever its server reports it free, and the
// switches that flip them. Only the exact text "1" enables a rule; no
// value vetoes another rule. A use decided here is an EVENT_USE_DEVICE,
// queued at once or, after "/General/AutoUseDelaySec", through the
// DelayedEventPoster.
// A device the bridge could not attach for want of a free virtual port is
// held back: the rules take it again after "/General/RetryAutoUseDelaySec",
// or as soon as a port is given back, never at once (it would be bound and
// released again and again).
// Main thread only, except holdForPort and portFreed (any thread).
// decideAutoUse, clearAutoUseForDevice, disableAutoUseForDevice and
// startAutoUse expect the caller to hold the connection-list lock; the
// handlers take it themselves where they read the table.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <wx/event.h>
#include <wx/string.h>

#include "app/DeviceUseTiming.h"

class ConnectionEvent;
class DelayedEventPoster;
class DeviceEvent;
class LocalApplication;
class ToggleAutoUsePayload;

class AutoUseRules {
public:
    // timing's clock is set (DeviceUse fills in the default).
    AutoUseRules(LocalApplication& app, DelayedEventPoster& poster, const DeviceUseTiming& timing);

    // Switches (EVENT_TOGGLE_AUTO_USE_ALL, _HUB, _DEVICE_PORT, _DEVICE, _PORT).
    void handleToggleAutoUseAll(wxThreadEvent& event);
    void handleToggleAutoUseHub(wxThreadEvent& event);
    void handleToggleAutoUseDevicePort(wxThreadEvent& event);
    void handleToggleAutoUseDevice(wxThreadEvent& event);
    void handleToggleAutoUsePort(wxThreadEvent& event);
    // Requests naming a device or a server (EVENT_AUTO_USE_DEVICE_PORT,
    // _DEVICE, _PORT, _HUB) that become the switches above.
    void handleAutoUseDevicePort(wxThreadEvent& event);
    void handleAutoUseDevice(wxThreadEvent& event);
    void handleAutoUsePort(wxThreadEvent& event);
    void handleAutoUseHub(wxThreadEvent& event);
    // EVENT_CLEAR_AUTO_USE: target "*" deletes every rule.
    void handleClearAutoUse(wxThreadEvent& event);

    // A device reported free: true when a rule applied (its use is then
    // queued or scheduled).
    bool decideAutoUse(const DeviceEvent& device, const ConnectionEvent& server);
    // The user stopped using the device: every rule covering it that is on
    // is written "0" (K built with the device record's own serial).
    void clearAutoUseForDevice(const DeviceEvent& device, const ConnectionEvent& server);
    // A refused bind of an auto-used device: all five rules written "0".
    void disableAutoUseForDevice(const DeviceEvent& device, const ConnectionEvent& server);
    // A failed auto-use bind: the use again after "/General/RetryAutoUseDelaySec" (0 read as 2).
    void retryAutoUse(std::uint32_t address, std::uint16_t connectionId);
    // Queues the use at once or, with a delay configured, later.
    void startAutoUse(std::uint32_t address, std::uint16_t connectionId);
    // Queues the switch eventId for a device of the table.
    void postToggleAutoUse(std::uint32_t address, std::uint16_t connectionId, int eventId);
    // Queues EVENT_USE_DEVICE after delaySeconds (none for 0 or less).
    void useDeviceAfterDelay(std::uint32_t address, std::uint16_t connectionId, int delaySeconds);

    // The bridge found every virtual port taken for the device and releases it.
    void holdForPort(std::uint32_t address, std::uint16_t connectionId);
    // A virtual port was given back: the held devices that are free and
    // covered by a rule are used now (on the main thread, soon after).
    void portFreed();

    // The leading decimal number of a setting's text (blanks, an optional
    // sign, then digits, as strtol reads them), 0 when there is none; clamped
    // to the int range.
    static int leadingNumber(const wxString& text);

    // Binds (unbinds) this part's handlers on the application object.
    void bindHandlers(wxEvtHandler& on);
    void unbindHandlers(wxEvtHandler& on);

private:
    enum class DeviceRule { DevicePort, Device, Port };
    void toggleDeviceRule(wxThreadEvent& event, DeviceRule flipped);
    void useAfter(std::uint32_t address, std::uint16_t connectionId, std::chrono::milliseconds delay);
    int autoUseDelaySeconds();
    int retryDelaySeconds();
    // True when the device is held for a port; its one retry is scheduled
    // then. The caller holds the connection-list lock.
    bool heldForPort(std::uint32_t address, std::uint16_t connectionId);
    void useDevicesFreedForPort();

    struct PortHold {
        std::int64_t untilMs = 0; // 0: a port was given back since
        bool retryQueued = false; // the use at untilMs is scheduled
    };
    using DeviceKey = std::pair<std::uint16_t, std::uint32_t>; // connection id, address
    static constexpr std::size_t kHoldsBeforeSweep = 1024;

    LocalApplication& app_;
    DelayedEventPoster& poster_;
    DeviceUseTiming timing_;
    std::mutex holdsLock_;                    // taken after the connection-list lock, never before
    std::map<DeviceKey, PortHold> portHolds_; // guarded by holdsLock_
    // Lets a queued call find out on the main thread that this object is gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
