#include "app/StateTexts.h"

#include "host/Application.h"
#include "app/AutoUseKeys.h"
#include "app/ServerTable.h"
#include "events/ConnectionState.h"
#include "lookup/SkyReachAddress.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <wx/strconv.h>
#include <wx/time.h>

namespace {

// A host name longer than this many bytes (in the C library's encoding) is cut.
constexpr std::size_t kMaxHostBytes = 255;
// Buffer size for the base58 texts of the rendezvous id and pin.
constexpr std::size_t kBase58BufferSize = 40;

bool sameNameIgnoringCase(const wxString& a, const wxString& b)
{
    return a.length() == b.length() && a.Lower() == b.Lower();
}

wxString stateWord(const ConnectionEvent& server)
{
    const char* suffix = server.error ? " (error)" : "";
    if (server.state == ConnectionEvent::STATE_CONNECTED)
        return wxString::Format("Connected%s", suffix);
    if (server.state == ConnectionEvent::STATE_CONNECTING)
        return wxString::Format("Connecting%s", suffix);
    return wxString::Format("Logged in%s", suffix);
}

wxString skyReachLine(const ConnectionEvent& server)
{
    if (!server.skyReachAvailable)
        return "SKYREACH: not available\n";
    if (!server.skyReachEnabled)
        return "SKYREACH: not enabled\n";
    char id[kBase58BufferSize] = {};
    char pin[kBase58BufferSize] = {};
    std::size_t idSize = sizeof id;
    std::size_t pinSize = sizeof pin;
    if (!encodeBase58Id(id, idSize, server.skyReachId.data()))
        id[0] = '\0';
    if (!encodeBase58Pin(pin, pinSize, server.skyReachPin.data()))
        pin[0] = '\0';
    // The rendezvous address is the last line and has no line feed.
    return wxString::Format("SKYREACH: %s-%s", id, pin);
}

wxString numericAddress(int family, const void* bytes)
{
    char text[64] = {};
    if (!inet_ntop(family, bytes, text, sizeof text))
        return wxString();
    return wxString(text);
}

} // namespace

// ---- SERVER INFO ----

wxString StateTexts::getServerInfoText(const wxString& serverName)
{
    return getServerInfoText(serverName, static_cast<std::int64_t>(wxGetLocalTime()));
}

wxString StateTexts::getServerInfoText(const wxString& serverName, std::int64_t nowLocal)
{
    wxString out;
    table_.readTable([&](const ConnectionStateMap& table) {
        for (const auto& [id, record] : table) {
            if (sameNameIgnoringCase(record->connection->serverName, serverName)) {
                out = serverInfo(*record->connection, nowLocal);
                return;
            }
        }
    });
    return out;
}

wxString StateTexts::serverInfo(const ConnectionEvent& server, std::int64_t nowLocal)
{
    wxString tls;
    if (server.secure)
        tls << " (" << app_.getSSLPeerInfoString(server.connectionId) << ")";
    wxString connectedFor;
    wxString serial;
    if (server.connectedTime != 0) {
        // The difference is taken in 32 bits, as the counts are.
        const auto seconds = static_cast<std::int32_t>(static_cast<std::uint32_t>(nowLocal) -
                                                       static_cast<std::uint32_t>(server.connectedTime));
        connectedFor = wxString::Format("%ld sec", static_cast<long>(seconds));
        serial = server.serverSerial;
    }

    wxString out;
    out << wxString::Format("NAME: %s\n", server.serverName);
    out << wxString::Format("VERSION: %d.%d.%d\n", static_cast<int>(server.serverMajor),
                            static_cast<int>(server.serverMinor), static_cast<int>(server.serverRevision));
    out << "STATE: " << stateWord(server) << "\n";
    out << wxString::Format("ADDRESS: %s%s (%s)\n", server.host, tls,
                            app_.getConnectionIpAsString(server.connectionId));
    out << wxString::Format("PORT: %d\n", static_cast<int>(server.port));
    out << wxString::Format("CONNECTED FOR: %s\n", connectedFor);
    out << wxString::Format("CONNECTION ID: %u\n", static_cast<unsigned>(server.connectionId));
    out << wxString::Format("INTERFACE: %s\n", server.interfaceName);
    out << wxString::Format("SERIAL NUMBER: %s\n", serial);
    out << skyReachLine(server);
    return out;
}

// ---- LIST ----

wxString StateTexts::getServersAndDevicesText()
{
    wxString out;
    table_.readTable([&](const ConnectionStateMap& table) {
        for (const auto& [id, record] : table)
            appendServerTree(out, *record);
    });
    return out;
}

void StateTexts::appendServerTree(wxString& out, const ConnectionState& record)
{
    const ConnectionEvent& server = *record.connection;
    const wxString key = table_.serverKey(server);
    const bool serverRule = AutoUseKeys::isOn(app_, AutoUseKeys::server(key));
    out << wxString::Format("%s (%s:%d) %s\n", server.serverName,
                            server.hostname.empty() ? server.host : server.hostname, static_cast<int>(server.port),
                            serverRule ? "*" : "");

    for (const DeviceEvent& d : record.devices) {
        if (d.firstInterfaceClass == 9)
            continue; // hubs are never listed; the devices behind them are
        const wxString inUse = inUseText(d);
        const bool covered =
            AutoUseKeys::coveringRule(app_, key, d.idProduct, d.idVendor, d.address) != AutoUseRule::None;
        wxString prefix;
        auto name = record.osDeviceNames.find(d.address);
        if (name != record.osDeviceNames.end())
            prefix << "(" << name->second << ") ";
        const wxString& shown = d.nickname.empty() ? d.product : d.nickname;
        out << wxString::Format("  %s--> %s%s (%s) %s\n", covered ? "*" : " ", prefix, shown,
                                deviceAddressText(server.hostname, d.connectionId, d.address), inUse);
    }
}

wxString StateTexts::inUseText(const DeviceEvent& device)
{
    if (device.clientId.empty())
        return wxString();
    if (device.connectionUUID == device.boundConnectionUUID)
        return "(In-use by you)";
    if (device.hideClientInfo)
        return "(In-use by someone)";
    const bool haveIpv4 = std::any_of(device.boundConnectionIp.begin(), device.boundConnectionIp.end(),
                                      [](std::uint8_t b) { return b != 0; });
    const wxString address = haveIpv4 ? numericAddress(AF_INET, device.boundConnectionIp.data())
                                      : numericAddress(AF_INET6, device.boundConnectionIp6.data());
    wxString out;
    out << "(In-use by:" << device.clientId << wxString::Format(" at %s)", address);
    return out;
}

wxString StateTexts::deviceAddressText(const wxString& hostname, std::uint16_t connectionId, std::uint32_t address)
{
    if (hostname.empty()) {
        const unsigned long long combined =
            (static_cast<unsigned long long>(connectionId) << 32) + static_cast<unsigned long long>(address);
        return wxString::Format("%llu", combined);
    }
    // The host name goes through the C library's multibyte encoding, cut to
    // its byte limit; a name that cannot be converted becomes empty.
    wxString host;
    const wxCharBuffer bytes = hostname.mb_str(wxConvLibc);
    if (bytes.data() && bytes.length() > 0) {
        const std::size_t n = std::min(bytes.length(), kMaxHostBytes);
        host = wxString(bytes.data(), wxConvLibc, n);
    }
    return wxString::Format("%s.%u", host, static_cast<unsigned>(address));
}
