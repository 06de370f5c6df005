#pragma once
// The settings keys of the auto-use rules and the reading of the rules that
// cover one device. A rule is on only when its stored text is exactly "1";
// any other text and a missing key mean off, and no value vetoes another rule.
// Keys take the server key K (LocalApplication::getQualifiedServerName), the
// product id before the vendor id, all numbers in decimal.
// Keeps no state; callable from any thread (settings reads take the settings
// lock, so the connection-list lock may be held, never the settings lock).
// Where the application keeps an AutoUseView the answers come from it.

#include <cstdint>
#include <wx/string.h>

class Application;

// The rules, in the order in which the first one on decides which rule covers
// a device. The names are the words of the client-state document.
enum class AutoUseRule { None, All, Server, DevicePort, Device, Port };

namespace AutoUseKeys {

wxString all();                             // "/AutoShare/All"
wxString server(const wxString& serverKey); // "/AutoShare/%s"
wxString devicePort(const wxString& serverKey, std::uint16_t idProduct, std::uint16_t idVendor,
                    std::uint32_t address);                                                  // "/AutoShare/%s.%d.%d.%u"
wxString device(const wxString& serverKey, std::uint16_t idProduct, std::uint16_t idVendor); // "/AutoShare/%s.%d.%d"
wxString port(const wxString& serverKey, std::uint32_t address);                             // "/AutoShare/%s.%u"

// True when the stored text of key is exactly "1".
bool isOn(Application& app, const wxString& key);

// Answers the first of the device's five rules that is on in the order all,
// server, devicePort, device, port; None when none is.
AutoUseRule coveringRule(Application& app, const wxString& serverKey, std::uint16_t idProduct, std::uint16_t idVendor,
                         std::uint32_t address);

// "all", "server", "devicePort", "device", "port" or "not-set".
const char* ruleWord(AutoUseRule rule);

} // namespace AutoUseKeys
