/*
 * Builds the help, list and device texts from the application's current settings and server table
 * each time they are asked for, keeping no text between calls. Help and list read the toggles
 * through the same helpers and defaults, so they agree on what is on; help then prints the
 * opposite word, because it names the action. The device text works on a copied record and formats
 * that copy. Without an application the texts fall back to defaults and an empty table.
 */
#include "control/StatusTexts.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <iterator>

#include "base/Product.h"
#include "control/DeviceAddress.h"
#include "events/ConnectionEvent.h"
#include "events/DeviceEvent.h"
#include "host/Application.h"
#include "host/ServerTableView.h"

namespace {

// Settings whose state the texts show.
constexpr const char* AUTO_FIND_KEY = "/General/AutoFind";
constexpr const char* AUTO_USE_ALL_KEY = "/AutoShare/All";
constexpr const char* REVERSE_KEY = "/General/ReverseLookup";
constexpr const char* SSL_REVERSE_KEY = "/General/SSLReverseLookup";

// The description serves as a format string only when toggleKey is set; in other rows it is copied
// as it stands.
struct HelpRow {
    const char* description; // a toggle row's %s names the action the command would take
    const char* command;
    const char* toggleKey; // null for rows that are not toggles
};

// Rows print in this order, and the row count is taken from the array, so a new row needs no
// second edit. A row with a toggle key needs exactly one %s in its description, since one word is
// passed for it.
const HelpRow HELP_ROWS[] = {
    {"List devices", "\"LIST\"", nullptr},
    {"Get the detailed full client state as an XML Document", "GET CLIENT STATE", nullptr},
    {"Use a device", "\"USE,<address>[,password]\"", nullptr},
    {"Stop using a device", "\"STOP USING,<address>\"", nullptr},
    {"Stop using all devices on all clients", "\"STOP USING ALL[,<address>[:port] | <SkyReach address>]\"", nullptr},
    {"Stop using all devices just for this client", "\"STOP USING ALL LOCAL\"", nullptr},
    {"Device Information", "\"DEVICE INFO,<address>\"", nullptr},
    {"Server Information", "\"SERVER INFO,<server name>\"", nullptr},
    {"Set device nickname", "\"DEVICE RENAME,<address>,<nickname>\"", nullptr},
    {"Rename server", "\"SERVER RENAME,<hubaddress:port>,<new name>\"", nullptr},
    {"Turn auto-use all devices %s", "\"AUTO USE ALL\"", AUTO_USE_ALL_KEY},
    {"Turn Auto-use all devices on this hub on/off", "\"AUTO USE HUB,<server name>\"", nullptr},
    {"Turn Auto-use any device on this port on/off", "\"AUTO USE PORT,<address>\"", nullptr},
    {"Turn Auto-use this device on any port on/off", "\"AUTO USE DEVICE,<address>\"", nullptr},
    {"Turn Auto-use this device on this port on/off", "\"AUTO USE DEVICE PORT,<address>\"", nullptr},
    {"Clear all auto-use settings", "\"AUTO USE CLEAR ALL\"", nullptr},
    {"Specify server to connect to", "\"MANUAL HUB ADD,<address>[:port] | <SkyReach address>\"", nullptr},
    {"Remove a manually specified hub", "\"MANUAL HUB REMOVE,<address>[:port] | <SkyReach address>\"", nullptr},
    {"Remove all manually specified hubs", "\"MANUAL HUB REMOVE ALL\"", nullptr},
    {"Add a reverse client to the server", "\"ADD REVERSE,<server serial>,<client address[:port]>\"", nullptr},
    {"Remove a reverse client from the server", "\"REMOVE REVERSE,<server serial>,<client address[:port]>\"", nullptr},
    {"List all reverse clients", "\"LIST REVERSE,<server serial>\"", nullptr},
    {"List manually specified hubs", "\"MANUAL HUB LIST\"", nullptr},
    {"Get path of the client log", "\"GET LOG PATH\"", nullptr},
    {"Clear client log", "\"CLEAR LOG\"", nullptr},
    {"Set a custom device event", "\"CUSTOM EVENT,<address>,<event>\"", nullptr},
    {"Turn auto-find %s", "\"AUTOFIND\"", AUTO_FIND_KEY},
    {"Turn reverse lookup %s", "\"REVERSE\"", REVERSE_KEY},
    {"Turn reverse SSL lookup %s", "\"SSLREVERSE\"", SSL_REVERSE_KEY},
    {"Shutdown the client", "\"EXIT\"", nullptr},
    {"Help", "\"HELP\"", nullptr},
};

const char* stateWord(bool on)
{
    return on ? "on" : "off";
}

// The bytes are in network order, 4 for AF_INET and 16 for AF_INET6. The buffer size is that of
// the longest IPv6 text with its terminator, so it holds either family. A failed conversion gives
// an empty text.
wxString numericAddress(int family, const void* bytes)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (inet_ntop(family, bytes, text, sizeof text) == nullptr)
        return wxString();
    return wxString(text);
}

// Who uses the device, as the IN USE BY line ends.
wxString userText(const DeviceEvent& device)
{
    // The order of these tests matters: a device without a client is free whatever its other
    // fields hold, and our own use is recognised before the hide flag, so the user still sees
    // "YOU" for a hidden device of their own.
    if (device.clientId.empty())
        return "NO ONE\n";
    if (device.connectionUUID == device.boundConnectionUUID)
        return "YOU\n";
    if (device.hideClientInfo)
        return "SOMEONE";
    // Four zero bytes mean that no IPv4 address was recorded, and the IPv6 field is used instead.
    // One nonzero byte is enough to choose IPv4, as in 10.0.0.0.
    const bool haveIpv4 = std::any_of(device.boundConnectionIp.begin(), device.boundConnectionIp.end(),
                                      [](std::uint8_t b) { return b != 0; });
    const wxString address = haveIpv4 ? numericAddress(AF_INET, device.boundConnectionIp.data())
                                      : numericAddress(AF_INET6, device.boundConnectionIp6.data());
    const wxString host =
        device.boundClientHostname.empty() ? wxString() : wxString::Format(" (%s)", device.boundClientHostname);
    return wxString::Format("%s AT %s%s\n", device.clientId, address, host);
}

} // namespace

std::size_t StatusTexts::helpRowCount()
{
    return std::size(HELP_ROWS);
}

bool StatusTexts::readBool(const wxString& key, bool defaultValue)
{
    return application_ ? application_->readBool(key, defaultValue) : defaultValue;
}

// Auto-find is the one toggle whose default the application decides; without an application it
// counts as on, while the others count as off.
bool StatusTexts::autoFindDefault()
{
    return application_ ? application_->getAutoFindDefault() : true;
}

wxString StatusTexts::getHelpText()
{
    wxString text = wxString::Format("\n%s (v%s) API commands (<> = required, [] = optional, | = OR):\n\n",
                                     kProductName, kProductVersion);
    for (const HelpRow& row : HELP_ROWS) {
        wxString description = row.description;
        if (row.toggleKey != nullptr) {
            // Compares pointers, not text. This works because the auto-find row holds this very
            // constant; a row with its own literal of the same text might not match and would then
            // get the default false.
            const bool defaultValue = row.toggleKey == AUTO_FIND_KEY ? autoFindDefault() : false;
            // The row names what the command would do: switch off what is on.
            description = wxString::Format(row.description, stateWord(!readBool(row.toggleKey, defaultValue)));
        }
        text << wxString::Format("%s:\n    %s\n", description, row.command);
    }
    // Without an application the name is empty and the examples start with the option.
    const wxString program = application_ ? application_->getInvocationName() : wxString();
    text << wxString::Format("\nE.g: To get a list of devices, %s -t \"LIST\"", program);
    text << wxString::Format("\nE.g: Use a device, %s -t \"USE,QNAP.114\"", program);
    return text;
}

wxString StatusTexts::getDeviceListText()
{
    wxString text = wxString::Format("%s IPC, below are the available devices:\n", kProductName);
    text << "(Value in brackets = address, * = Auto-Use)\n\n";
    // A missing table leaves out only the tree; the heading and the state lines below are still
    // printed.
    ServerTableView* table = application_ ? application_->getServerTableView() : nullptr;
    if (table != nullptr)
        table->appendServersAndDevicesText(text);
    // These lines state what is set now, so the word is not inverted as it is in the help text:
    // with auto-find on, this says "on" and help offers "off".
    text << wxString::Format("\nAuto-Find currently %s\n", stateWord(readBool(AUTO_FIND_KEY, autoFindDefault())));
    text << wxString::Format("Auto-Use All currently %s\n", stateWord(readBool(AUTO_USE_ALL_KEY, false)));
    text << wxString::Format("Reverse Lookup currently %s\n", stateWord(readBool(REVERSE_KEY, false)));
    text << wxString::Format("Reverse SSL Lookup currently %s\n", stateWord(readBool(SSL_REVERSE_KEY, false)));
    text << wxString::Format("%s %s running as a service", kProductName, serviceMode_ ? "is" : "not");
    return text;
}

wxString StatusTexts::getDeviceInfoText(const wxString& deviceAddress)
{
    std::uint32_t address = 0;
    std::uint16_t connectionId = 0;
    // Parsing comes first because it yields both lookup keys, the device address and the
    // connection id. An address that fails here is answered with an error, whereas a well-formed
    // one without a listed device gets the empty text below.
    if (!parseDeviceAddress(application_, deviceAddress, address, connectionId))
        return "ERROR: invalid address";
    ServerTableView* table = application_ ? application_->getServerTableView() : nullptr;
    DeviceEvent device;
    ConnectionEvent server;
    // Copies taken under the connection-list lock: the text is built from
    // one consistent record without holding the lock any longer.
    if (table == nullptr || !table->copyDevice(connectionId, address, device, &server))
        return wxString();

    wxString text;
    // The address is rebuilt from the record found, using the server's hostname, rather than
    // echoing what the caller typed.
    text << wxString::Format("ADDRESS: %s\n", table->deviceAddressText(server.hostname, connectionId, address));
    text << wxString::Format("VENDOR: %s\n", device.vendor);
    // Padded to four lowercase hex digits: 1133 prints as 0x046d.
    text << wxString::Format("VENDOR ID: 0x%04x\n", static_cast<unsigned>(device.idVendor));
    text << wxString::Format("PRODUCT: %s\n", device.product);
    text << wxString::Format("PRODUCT ID: 0x%04x\n", static_cast<unsigned>(device.idProduct));
    // Serial and nickname lines appear only when they have a value, so a reader of this text must
    // go by the labels, not by line position.
    if (!device.deviceSerial.empty())
        text << wxString::Format("SERIAL: %s\n", device.deviceSerial);
    if (!device.nickname.empty())
        text << wxString::Format("NICKNAME: %s\n", device.nickname);
    text << "IN USE BY: " << userText(device);
    return text;
}
