#include "app/CustomEvents.h"

#include "app/DeviceTableLookup.h"
#include "app/HandlerTable.h"
#include "app/LocalApplication.h"
#include "app/ShellQuote.h"
#include "events/DelayedEventPoster.h"
#include "events/EventBus.h"
#include "events/EventIds.h"
#include "events/PayloadAccess.h"
#include "events/PortPowerControlAckPayload.h"
#include "events/PortPowerControlPayload.h"

#include <wx/log.h>

namespace {

// The fixed words, compared ignoring case in this order; each must be the whole text.
struct FixedWord {
    const char* word;
    int eventId;
    // A value of 0 or 1 becomes the powerOn byte of the PortPowerControlPayload, so the sign alone
    // decides which payload type is queued.
    int powerOn; // -1: the event carries a QualifiedAddressPayload
};
const FixedWord kFixedWords[] = {
    {"power_cycle_port", EVENT_POWER_CYCLE_PORT, -1},
    {"claim_port", EVENT_CLAIM_PORT, -1},
    {"release_port", EVENT_RELEASE_PORT, -1},
    {"autoprobe_off", EVENT_AUTOPROBE_OFF, -1},
    {"autoprobe_on", EVENT_AUTOPROBE_ON, -1},
    {"port=on", EVENT_SET_PORT_POWER, 1},
    {"port=off", EVENT_SET_PORT_POWER, 0},
};

// Compares code points against ASCII ranges instead of using a locale-dependent test, so accented
// letters and digits of other scripts are rejected.
bool isSerialCharacter(wxUniChar c)
{
    const wxUint32 v = c.GetValue();
    return (v >= 'a' && v <= 'z') || (v >= 'A' && v <= 'Z') || (v >= '0' && v <= '9') || v == '-' || v == '_' ||
           v == '.';
}

// Zero-padded to four lower-case digits: 0x5ac gives "05ac".
wxString hex4(std::uint16_t value)
{
    return wxString::Format("%04x", static_cast<unsigned>(value));
}

// Fills the placeholders of one part of a text, vendor and product first,
// then (with all) address and server serial; quote is applied to every value.
wxString fillPlaceholders(wxString text, const DeviceEvent& device, bool all, wxString (*quote)(const wxString&))
{
    text.Replace("$VENDOR_ID$", quote(hex4(device.idVendor)));
    text.Replace("$PRODUCT_ID$", quote(hex4(device.idProduct)));
    if (all) {
        text.Replace("$ADDRESS$", quote(wxString::Format("%u", static_cast<unsigned>(device.address))));
        // The serial is the one value made of free text. serialForHook leaves no "$" in it, so it
        // cannot form a new placeholder.
        text.Replace("$SERVER_SERIAL$", quote(CustomEvents::serialForHook(device.serverSerial)));
    }
    return text;
}

wxString asIs(const wxString& value)
{
    return value;
}

void queuePortPower(std::uint32_t address, std::uint16_t connectionId, std::uint8_t powerOn)
{
    PortPowerControlPayload p;
    p.address = address;
    p.connectionId = connectionId;
    p.powerOn = powerOn;
    queuePayload(EVENT_SET_PORT_POWER, p);
}

} // namespace

// Keeps references to app and poster, so both must outlive this object.
CustomEvents::CustomEvents(LocalApplication& app, DelayedEventPoster& poster, std::chrono::milliseconds powerOnDelay)
    : app_(app), poster_(poster), powerOnDelay_(powerOnDelay)
{
}

wxString CustomEvents::serialForHook(const wxString& serial)
{
    wxString out;
    out.reserve(serial.length());
    bool first = true;
    for (wxUniChar c : serial) {
        // Each character yields exactly one, so the length is unchanged: "-ab c" becomes "_ab_c",
        // and a "-" further in stays.
        out << ((isSerialCharacter(c) && !(first && c == '-')) ? c : wxUniChar('_'));
        first = false;
    }
    return out;
}

wxString CustomEvents::fillHookText(const wxString& text, const DeviceEvent& device)
{
    // Splits at the first "=", so later ones stay in the command. With vendor 0x12ab and address
    // 17, "ONCLIENT.$VENDOR_ID$=run $ADDRESS$" gets the key "ONCLIENT.12ab" with the bare value,
    // while 17 passes through shellQuote in the command. Text without "=" has no command part and
    // is filled plainly.
    const int eq = text.Find('=');
    if (eq == wxNOT_FOUND)
        return fillPlaceholders(text, device, true, asIs);
    const std::size_t split = static_cast<std::size_t>(eq);
    return fillPlaceholders(text.Left(split), device, true, asIs) + "=" +
           fillPlaceholders(text.Mid(split + 1), device, true, shellQuote);
}

wxString CustomEvents::fillServerText(const wxString& text, const DeviceEvent& device)
{
    return fillPlaceholders(text, device, false, asIs);
}

void CustomEvents::handleCustomEvent(wxThreadEvent& event)
{
    event.Skip();
    AddressConnIdStringPayload p;
    if (!readPayload(event, p))
        return;
    const auto held = app_.getServerTable()->hold();
    const TableDevice found = findTableDevice(app_, p.connectionId, p.address);
    if (!found.device)
        return;
    const DeviceEvent& device = *found.device;

    for (const FixedWord& w : kFixedWords) {
        if (!p.string.IsSameAs(w.word, false))
            continue;
        if (w.powerOn >= 0) {
            queuePortPower(p.address, p.connectionId, static_cast<std::uint8_t>(w.powerOn));
        } else {
            QualifiedAddressPayload q;
            q.address = p.address;
            q.connectionId = p.connectionId;
            queuePayload(w.eventId, q);
        }
        return;
    }

    AddressConnIdStringPayload out;
    out.address = device.address;
    out.connectionId = device.connectionId;
    // The same test as the control API's privilege check for hook texts.
    if (p.string.Upper().StartsWith("ONCLIENT")) {
        out.string = fillHookText(p.string, device);
        queuePayload(EVENT_SET_CLIENT_HOOK, out);
    } else {
        out.string = fillServerText(p.string, device);
        queuePayload(EVENT_SEND_CUSTOM_EVENT, out);
    }
}

void CustomEvents::handlePowerCyclePort(wxThreadEvent& event)
{
    QualifiedAddressPayload p;
    if (!readPayload(event, p))
        return;
    // The off event is queued at once and the on event is handed to the poster without waiting for
    // an acknowledgement. With the default delay of 2000 ms the port stays off for about two
    // seconds.
    queuePortPower(p.address, p.connectionId, 0);
    PortPowerControlPayload on;
    on.address = p.address;
    on.connectionId = p.connectionId;
    on.powerOn = 1;
    auto later = std::unique_ptr<wxThreadEvent>(newThreadEvent(EVENT_SET_PORT_POWER));
    later->SetPayload(on);
    poster_.postAfter(powerOnDelay_, std::move(later));
}

void CustomEvents::handlePortPowerControlAck(wxThreadEvent& event)
{
    PortPowerControlAckPayload p;
    if (!readPayload(event, p))
        return;
    if (p.result != 0)
        wxLogError("Error %d switching port power, please see server log for more details", p.result);
}

namespace {

const HandlerTable<CustomEvents>& customEventsHandlers()
{
    static const HandlerTable<CustomEvents> table{
        {EVENT_CUSTOM_EVENT, &CustomEvents::handleCustomEvent},
        {EVENT_POWER_CYCLE_PORT, &CustomEvents::handlePowerCyclePort},
        {EVENT_PORT_POWER_CONTROL_ACK, &CustomEvents::handlePortPowerControlAck},
    };
    return table;
}

} // namespace

void CustomEvents::bindHandlers(wxEvtHandler& on)
{
    customEventsHandlers().bind(on, *this);
}

void CustomEvents::unbindHandlers(wxEvtHandler& on)
{
    customEventsHandlers().unbind(on, *this);
}
