/*
 * Walks the server table under its lock and appends text line by line. getServerInfoText finds one
 * server by name and fills a fixed set of labelled lines through serverInfo; the LIST path goes
 * through appendServerTree, which writes a server line and then its device lines with the append
 * helpers. LIST and deviceAddressText share appendAddress, so both give a device the same address
 * text. Auto-use marks come from one rules view fetched per LIST, or from AutoUseKeys when there
 * is none.
 */
#include "app/StateTexts.h"

#include "app/AutoUseKeys.h"
#include "app/AutoUseView.h"
#include "app/ServerTable.h"
#include "events/ConnectionState.h"
#include "host/Application.h"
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
    // Names of different length are told apart without making lower-case copies.
    return a.length() == b.length() && a.Lower() == b.Lower();
}

wxString stateWord(const ConnectionEvent& server)
{
    const char* suffix = server.error ? " (error)" : "";
    if (server.state == ConnectionEvent::STATE_CONNECTED)
        return wxString::Format("Connected%s", suffix);
    if (server.state == ConnectionEvent::STATE_CONNECTING)
        return wxString::Format("Connecting%s", suffix);
    // Any state other than connected or connecting is shown as logged in.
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
    // A failed encoding blanks its half, so no partly written text is shown; with both failed the
    // line reads "SKYREACH: -".
    if (!encodeBase58Id(id, idSize, server.skyReachId.data()))
        id[0] = '\0';
    if (!encodeBase58Pin(pin, pinSize, server.skyReachPin.data()))
        pin[0] = '\0';
    // The rendezvous address is the last line and has no line feed.
    return wxString::Format("SKYREACH: %s-%s", id, pin);
}

// The dotted form inet_ntop gives, written straight into the text.
void appendIpv4(wxString& out, const std::uint8_t* bytes)
{
    for (int i = 0; i < 4; ++i) {
        if (i != 0)
            out.append(L".");
        wchar_t digits[3];
        int n = 0;
        unsigned value = bytes[i];
        // Digits come lowest first and are stored from the right: 10 puts '0' in digits[2] and '1'
        // in digits[1], and the text starts at digits + 1. The loop body runs once for 0, giving
        // "0".
        do {
            digits[2 - n++] = static_cast<wchar_t>(L'0' + value % 10);
            value /= 10;
        } while (value != 0);
        out.append(digits + 3 - n, static_cast<std::size_t>(n));
    }
}

void appendIpv6(wxString& out, const std::uint8_t* bytes)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET6, bytes, text, sizeof text))
        return;
    for (const char* c = text; *c != '\0'; ++c)
        out.append(1, static_cast<wchar_t>(*c)); // the address text is plain ASCII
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
                // Leaves only the lambda: the first match wins, and its text is already in out.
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
    // A connectedTime of 0 leaves the duration and the serial number blank, but their lines are
    // still written.
    if (server.connectedTime != 0) {
        // The difference is taken in 32 bits, as the counts are.
        const auto seconds = static_cast<std::int32_t>(static_cast<std::uint32_t>(nowLocal) -
                                                       static_cast<std::uint32_t>(server.connectedTime));
        // The wrapping subtraction survives a count passing 2^32: 5 - 4294967291 gives 10, so the
        // line shows "10 sec".
        connectedFor = wxString::Format("%ld sec", static_cast<long>(seconds));
        serial = server.serverSerial;
    }

    wxString out;
    out << wxString::Format("NAME: %s\n", server.serverName);
    out << wxString::Format("VERSION: %d.%d.%d\n", static_cast<int>(server.serverMajor),
                            static_cast<int>(server.serverMinor), static_cast<int>(server.serverRevision));
    out << "STATE: " << stateWord(server) << "\n";
    // With a secure connection the line reads host, certificate text, then peer address, the last
    // two each in brackets.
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
    appendServersAndDevicesText(out);
    return out;
}

void StateTexts::appendServersAndDevicesText(wxString& out)
{
    // Room for a typical line each, so the text is not moved as it grows.
    constexpr std::size_t kServerLine = 64;
    constexpr std::size_t kDeviceLine = 96;
    // Held until the build ends, because appendServerTree gets only a raw pointer; it also means
    // the servers of one list are marked from the same view.
    const std::shared_ptr<const AutoUseView> view = app_.autoUseView();
    table_.readTable([&](const ConnectionStateMap& table) {
        // An estimate only: two servers with three devices between them add 2 * 64 + 3 * 96 = 416
        // characters. Hubs are counted though they are skipped later, and longer lines just make
        // the text grow.
        std::size_t room = out.length();
        for (const auto& [id, record] : table)
            room += kServerLine + kDeviceLine * record->devices.size();
        out.reserve(room);
        for (const auto& [id, record] : table)
            appendServerTree(out, *record, view.get());
    });
}

void StateTexts::appendServerTree(wxString& out, const ConnectionState& record, const AutoUseView* view)
{
    // Built by appending, not formatting: LIST is asked often and lists every
    // device. Each "%s" field of the line formats is cut at its first zero
    // character, as printing it would.
    const ConnectionEvent& server = *record.connection;
    const wxString key = table_.serverKey(server);
    AutoUseView::ServerRules rules;
    if (view)
        rules = view->forServer(key);
    const bool serverRule = view ? rules.serverOn() : AutoUseKeys::isOn(app_, AutoUseKeys::server(key));
    appendField(out, server.serverName);
    out.append(L" (");
    appendField(out, server.hostname.empty() ? server.host : server.hostname);
    out.append(L":");
    appendDecimal(out, server.port);
    // Both endings keep the space after the bracket, so the line without a rule ends in a blank.
    out.append(serverRule ? L") *\n" : L") \n");

    // Done once here, since the conversion gives the same result for each device of the server.
    const wxString host = addressHost(server.hostname);
    for (const DeviceEvent& d : record.devices) {
        if (d.firstInterfaceClass == 9)
            continue; // hubs are never listed; the devices behind them are
        const AutoUseRule rule = view ? rules.covering(d.idProduct, d.idVendor, d.address)
                                      : AutoUseKeys::coveringRule(app_, key, d.idProduct, d.idVendor, d.address);
        // Both arrows are seven characters wide, so names line up with or without the rule mark.
        out.append(rule != AutoUseRule::None ? L"  *--> " : L"   --> ");
        auto name = record.osDeviceNames.find(d.address);
        if (name != record.osDeviceNames.end())
            appendField(out, L"(" + name->second + L") ");
        appendField(out, d.nickname.empty() ? d.product : d.nickname);
        out.append(L" (");
        appendAddress(out, server.hostname, host, d.connectionId, d.address);
        out.append(L") ");
        appendInUse(out, d);
        out.append(L"\n");
    }
}

void StateTexts::appendField(wxString& out, const wxString& text)
{
    const std::size_t end = text.find(wxUniChar(0));
    if (end == wxString::npos)
        out.append(text);
    else
        out.append(text, 0, end);
}

void StateTexts::appendDecimal(wxString& out, long long value)
{
    // 24 places hold the longest value, 19 digits and a sign.
    wchar_t digits[24];
    wchar_t* start = digits + std::size(digits);
    // Negated as unsigned, because the lowest long long has no positive counterpart; -5 becomes 5,
    // and the sign is put in front last.
    unsigned long long magnitude =
        value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    do {
        *--start = static_cast<wchar_t>(L'0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0)
        *--start = L'-';
    out.append(start, static_cast<std::size_t>(digits + std::size(digits) - start));
}

wxString StateTexts::addressHost(const wxString& hostname)
{
    // The host name goes through the C library's multibyte encoding, cut to
    // its byte limit; a name that cannot be converted becomes empty.
    wxString host;
    if (hostname.empty())
        return host;
    // Plain ASCII is the same in every encoding the C library has: no
    // conversion needed.
    if (hostname.length() <= kMaxHostBytes && hostname.IsAscii())
        return hostname;
    const wxCharBuffer bytes = hostname.mb_str(wxConvLibc);
    if (bytes.data() && bytes.length() > 0) {
        // The limit counts bytes, not characters: a 300-letter ASCII name comes here too and keeps
        // its first 255.
        const std::size_t n = std::min(bytes.length(), kMaxHostBytes);
        host = wxString(bytes.data(), wxConvLibc, n);
    }
    return host;
}

void StateTexts::appendAddress(wxString& out, const wxString& hostname, const wxString& host,
                               std::uint16_t connectionId, std::uint32_t address)
{
    // hostname picks the form and host is its prepared text. Host "desk" and address 17 give
    // "desk.17"; without a host name, connection 3 and address 17 give 3 * 2^32 + 17 =
    // 12884901905.
    if (hostname.empty()) {
        const unsigned long long combined =
            (static_cast<unsigned long long>(connectionId) << 32) + static_cast<unsigned long long>(address);
        // A 16-bit id shifted by 32 stays below 2^48, so the signed value is never negative.
        appendDecimal(out, static_cast<long long>(combined));
        return;
    }
    appendField(out, host);
    out.append(L".");
    appendDecimal(out, address);
}

void StateTexts::appendInUse(wxString& out, const DeviceEvent& device)
{
    if (device.clientId.empty())
        return;
    // Asked before hideClientInfo, so your own use is shown as yours even when client details are
    // hidden.
    if (device.connectionUUID == device.boundConnectionUUID) {
        out.append(L"(In-use by you)");
        return;
    }
    if (device.hideClientInfo) {
        out.append(L"(In-use by someone)");
        return;
    }
    out.append(L"(In-use by:");
    const std::size_t end = device.clientId.find(wxUniChar(0));
    if (end != wxString::npos) {
        out.append(device.clientId, 0, end); // the field ends at the zero
        return;
    }
    out.append(device.clientId);
    out.append(L" at ");
    // An IPv4 address of all zero bytes counts as absent, and the IPv6 field is shown instead.
    const bool haveIpv4 = std::any_of(device.boundConnectionIp.begin(), device.boundConnectionIp.end(),
                                      [](std::uint8_t b) { return b != 0; });
    if (haveIpv4)
        appendIpv4(out, device.boundConnectionIp.data());
    else
        appendIpv6(out, device.boundConnectionIp6.data());
    out.append(L")");
}

wxString StateTexts::deviceAddressText(const wxString& hostname, std::uint16_t connectionId, std::uint32_t address)
{
    wxString out;
    // Converts the host name on each call, while LIST passes one it has already prepared.
    appendAddress(out, hostname, addressHost(hostname), connectionId, address);
    return out;
}
