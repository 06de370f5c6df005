#pragma once
// The "CUSTOM EVENT" texts of a device and the port-power switches. A text is
// one of the fixed words (power cycle, claim or release the port, automatic
// probing off or on, port power on or off), a text beginning "ONCLIENT" that
// stores or removes a client hook, or anything else, which goes to the
// device's server. Placeholders are filled in from the device's record.
// Main thread only; the delayed power-on of a cycle is queued through the
// DelayedEventPoster.

#include <chrono>
#include <cstdint>
#include <wx/event.h>
#include <wx/string.h>

class DelayedEventPoster;
class DeviceEvent;
class LocalApplication;

class CustomEvents {
public:
    CustomEvents(LocalApplication& app, DelayedEventPoster& poster,
                 std::chrono::milliseconds powerOnDelay = std::chrono::milliseconds(2000));

    // EVENT_CUSTOM_EVENT, AddressConnIdStringPayload; calls Skip.
    void handleCustomEvent(wxThreadEvent& event);
    // EVENT_POWER_CYCLE_PORT, QualifiedAddressPayload: port off now, on after the delay.
    void handlePowerCyclePort(wxThreadEvent& event);
    // EVENT_PORT_POWER_CONTROL_ACK, PortPowerControlAckPayload: logs a refused switch.
    void handlePortPowerControlAck(wxThreadEvent& event);

    // The server serial as "$SERVER_SERIAL$" fills it in: only ASCII
    // alphanumerics, "-", "_" and "." survive, others become "_", and a leading
    // "-" does too, so it cannot pass for an option.
    static wxString serialForHook(const wxString& serial);

    // A hook text with its four placeholders filled in. The values are plain
    // in the part before the first "=" (the settings key) and shell-quoted in
    // the command after it, so no server value can add shell syntax.
    static wxString fillHookText(const wxString& text, const DeviceEvent& device);
    // A text for the server with "$VENDOR_ID$" and "$PRODUCT_ID$" filled in.
    static wxString fillServerText(const wxString& text, const DeviceEvent& device);

    // Binds (unbinds) this part's handlers on the application object.
    void bindHandlers(wxEvtHandler& on);
    void unbindHandlers(wxEvtHandler& on);

private:
    LocalApplication& app_;
    DelayedEventPoster& poster_;
    std::chrono::milliseconds powerOnDelay_;
};
