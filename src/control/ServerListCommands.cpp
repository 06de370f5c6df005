#include "control/ServerListCommands.h"

#include <limits>

#include "base/HostAndPort.h"
#include "control/CommandText.h"
#include "control/IPCServer.h"
#include "control/ListenFor.h"
#include "events/EventBus.h"
#include "events/EventIds.h"
#include "events/HostPortPayload.h"
#include "events/RenameServerByHostnamePortEvent.h"
#include "events/ReversePayload.h"
#include "events/StringPayload.h"
#include "events/SyncClass.h"
#include "host/Application.h"
#include "lookup/SkyReachAddress.h"

namespace ServerListCommands {

namespace {

constexpr const char* MANUAL_HUBS_KEY = "/Settings/ManualHubs";

// The events can only flip a setting, so a wanted state has to be compared with the stored one
// before anything is queued.
wxString switchLookup(Application* application, const wxString& state, const char* key, int toggleEvent)
{
    if (state.empty()) {
        queueEvent(toggleEvent);
        return "OK";
    }
    const bool on = application ? application->readBool(key, false) : false;
    // With the setting on, "off" queues the toggle and "ON" queues nothing. Text that is neither
    // word also queues nothing and still answers "OK". Without an application the setting counts
    // as off, so only "ON" queues the toggle.
    if ((on && state.CmpNoCase("OFF") == 0) || (!on && state.CmpNoCase("ON") == 0))
        queueEvent(toggleEvent);
    return "OK";
}

bool isSkyReach(const wxString& text)
{
    return isSkyReachAddress(text.utf8_string());
}

StringPayload stringPayload(const wxString& text)
{
    StringPayload p;
    p.string = text;
    return p;
}

// Posts the add or removal of one typed entry.
wxString postManualHub(const wxString& entry, int hostPortEvent, int skyReachEvent)
{
    wxString text = entry;
    text.Trim(true).Trim(false);
    if (isSkyReach(text)) {
        queuePayload(skyReachEvent, stringPayload(text));
        return "OK";
    }
    HostPortPayload p;
    // An entry that does not parse goes out as far as it was split; the
    // manual lookup service decides what it can use. A port no socket can
    // take is refused here, so it is neither stored nor connected to.
    parseHostAndPort(text, p.host, p.port);
    if (!isTcpPort(p.port))
        return "ERROR: Invalid address";
    queuePayload(hostPortEvent, p);
    return "OK";
}

} // namespace

wxString switchReverseLookup(Application* application, const wxString& state)
{
    return switchLookup(application, state, "/General/ReverseLookup", EVENT_TOGGLE_REVERSE_LOOKUP);
}

wxString switchSslReverseLookup(Application* application, const wxString& state)
{
    return switchLookup(application, state, "/General/SSLReverseLookup", EVENT_TOGGLE_SSL_REVERSE_LOOKUP);
}

wxString requestAddManualHub(const wxString& entry)
{
    return postManualHub(entry, EVENT_ADD_MANUAL_HUB, EVENT_ADD_SKYREACH_ADDRESS);
}

wxString requestRemoveManualHub(const wxString& entry)
{
    return postManualHub(entry, EVENT_REMOVE_MANUAL_HUB, EVENT_REMOVE_SKYREACH_ADDRESS);
}

wxString requestRemoveAllManualHubs(Application* application)
{
    if (application == nullptr)
        return "OK";
    // The setting is only read here, not written: the entries go away through the handlers of the
    // queued removals. An empty application pointer has already answered "OK" with nothing queued.
    for (const wxString& field : CommandText::splitFields(application->readString(MANUAL_HUBS_KEY, wxString()))) {
        if (isSkyReach(field)) {
            queuePayload(EVENT_REMOVE_SKYREACH_ADDRESS, stringPayload(field));
            continue;
        }
        // Stored entries are "host:port" as the list keeps them.
        HostPortPayload p;
        // Searches from the right: "hub:7575" gives host "hub" and port 7575. An entry without a
        // colon, such as "7575", is taken as a port alone and the host stays as the payload was
        // constructed.
        const int colon = field.Find(':', true);
        if (colon == wxNOT_FOUND) {
            p.port = CommandText::leadingDecimal(field);
        } else {
            p.host = field.Left(static_cast<std::size_t>(colon));
            p.port = CommandText::leadingDecimal(field.Mid(static_cast<std::size_t>(colon) + 1));
        }
        queuePayload(EVENT_REMOVE_MANUAL_HUB, p);
    }
    return "OK";
}

wxString getManualHubListText(Application* application)
{
    wxString text;
    if (application == nullptr)
        return text;
    for (const wxString& field : CommandText::splitFields(application->readString(MANUAL_HUBS_KEY, wxString())))
        text << field << "\n";
    return text;
}

wxString postReverseClientChange(bool add, const wxString& serverSerial, const wxString& client)
{
    if (serverSerial.empty() || client.empty())
        return "ERROR: Specify <server serial>,<client[:port]>";
    ReversePayload p;
    p.serverSerial = serverSerial;
    p.clientHost = client;
    p.clientPort = DEFAULT_REVERSE_CLIENT_PORT;
    const int colon = client.Find(':', true);
    if (colon != wxNOT_FOUND) {
        p.clientHost = client.Left(static_cast<std::size_t>(colon));
        std::uint64_t port = DEFAULT_REVERSE_CLIENT_PORT;
        // The limit passed is the largest value of the payload's 32-bit port field, matching the
        // cast below.
        CommandText::wholeDecimal(client.Mid(static_cast<std::size_t>(colon) + 1),
                                  std::numeric_limits<std::uint32_t>::max(), port);
        p.clientPort = static_cast<std::uint32_t>(port);
    }
    queuePayload(add ? EVENT_ADD_REVERSE_CLIENT : EVENT_REMOVE_REVERSE_CLIENT, p);
    return "OK";
}

// The serial travels twice, in the event's payload for the request and in the waiter for
// recognising the answer, so both must come from the same text. The server and the request's sync
// object are given the same waiter.
wxString listReverseClients(IPCServer& server, SyncClass& sync, const wxString& serverSerial)
{
    wxThreadEvent* event = newThreadEvent(EVENT_LIST_REVERSE_CLIENTS);
    event->SetPayload(stringPayload(serverSerial));
    // The waiter exists before the request leaves, so the server's answer
    // (handled later on this thread) always finds it.
    ListenFor* waiter = ListenFor::forReverseClients(serverSerial);
    server.addWaiter(waiter);
    sync.setListener(waiter);
    queueThreadEvent(event);
    return wxString();
}

wxString postServerRename(const wxString& hostPort, const wxString& newName)
{
    RenameServerByHostnamePortEvent p;
    p.newName = newName;
    const int colon = hostPort.Find(':', true);
    // Without a colon the whole text is read as the port: "7575" gives port 7575 and leaves the
    // hostname as constructed, while "hub:7575" fills both.
    const wxString portText = colon == wxNOT_FOUND ? hostPort : hostPort.Mid(static_cast<std::size_t>(colon) + 1);
    if (colon != wxNOT_FOUND)
        p.hostname = hostPort.Left(static_cast<std::size_t>(colon));
    std::uint64_t port = 0;
    // The payload's port is signed, so the limit is the signed 32-bit maximum, unlike the unsigned
    // one for reverse clients.
    CommandText::wholeDecimal(portText, static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()), port);
    p.port = static_cast<std::int32_t>(port);
    queuePayload(EVENT_RENAME_SERVER_BY_HOST_PORT, p);
    return "OK";
}

} // namespace ServerListCommands
