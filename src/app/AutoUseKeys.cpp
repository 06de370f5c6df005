/*
 * Builds the settings key of each kind of rule and works out which rule covers a device. Both
 * readers ask the application's view first and turn to the stored settings when there is none. The
 * same key functions serve reading and writing, so a changed format would orphan the rules already
 * stored.
 */
#include "app/AutoUseKeys.h"

#include "app/AutoUseView.h"
#include "host/Application.h"

namespace AutoUseKeys {

wxString all()
{
    return "/AutoShare/All";
}

wxString server(const wxString& serverKey)
{
    return wxString::Format("/AutoShare/%s", serverKey);
}

wxString devicePort(const wxString& serverKey, std::uint16_t idProduct, std::uint16_t idVendor, std::uint32_t address)
{
    // For server key K, product 2, vendor 1 and address 17 this gives "/AutoShare/K.2.1.17". The
    // casts make the arguments match %d and %u.
    return wxString::Format("/AutoShare/%s.%d.%d.%u", serverKey, static_cast<int>(idProduct),
                            static_cast<int>(idVendor), static_cast<unsigned>(address));
}

wxString device(const wxString& serverKey, std::uint16_t idProduct, std::uint16_t idVendor)
{
    return wxString::Format("/AutoShare/%s.%d.%d", serverKey, static_cast<int>(idProduct), static_cast<int>(idVendor));
}

wxString port(const wxString& serverKey, std::uint32_t address)
{
    return wxString::Format("/AutoShare/%s.%u", serverKey, static_cast<unsigned>(address));
}

bool isOn(Application& app, const wxString& key)
{
    if (const auto view = app.autoUseView()) {
        // An empty optional means the view has no answer for this key, and the stored text
        // decides.
        if (const std::optional<bool> on = view->isOn(key))
            return *on;
    }
    wxString value;
    app.readString(key, value);
    return value == "1";
}

AutoUseRule coveringRule(Application& app, const wxString& serverKey, std::uint16_t idProduct, std::uint16_t idVendor,
                         std::uint32_t address)
{
    if (const auto view = app.autoUseView())
        return view->forServer(serverKey).covering(idProduct, idVendor, address);
    // All five are read before the first test, so precedence lies only in the order of the ifs
    // below: with device and server both on, the answer is Server.
    const bool devicePortOn = isOn(app, devicePort(serverKey, idProduct, idVendor, address));
    const bool deviceOn = isOn(app, device(serverKey, idProduct, idVendor));
    const bool portOn = isOn(app, port(serverKey, address));
    const bool serverOn = isOn(app, server(serverKey));
    const bool allOn = isOn(app, all());
    if (allOn)
        return AutoUseRule::All;
    if (serverOn)
        return AutoUseRule::Server;
    if (devicePortOn)
        return AutoUseRule::DevicePort;
    if (deviceOn)
        return AutoUseRule::Device;
    if (portOn)
        return AutoUseRule::Port;
    return AutoUseRule::None;
}

const char* ruleWord(AutoUseRule rule)
{
    switch (rule) {
    case AutoUseRule::All:
        return "all";
    case AutoUseRule::Server:
        return "server";
    case AutoUseRule::DevicePort:
        return "devicePort";
    case AutoUseRule::Device:
        return "device";
    case AutoUseRule::Port:
        return "port";
    case AutoUseRule::None:
        break;
    }
    return "not-set";
}

} // namespace AutoUseKeys
