/*
 * Maps the words of control requests to handlers and registers them with the server's command
 * table. A handler receives one Context, which carries the server, the parsed request line and the
 * sync object, and returns the answer text. Handlers that change something typically build a
 * payload, queue an event and answer at once, so their "OK" means the event was queued, not that
 * the work is done. USE and STOP USING also hand a listener to the sync object before they queue.
 * Query handlers build their text directly from the application, the server table view or the
 * helper classes.
 */
#include "control/CommandDispatcher.h"

#include "base/Product.h"
#include "control/DeviceAddress.h"
#include "control/IPCCommandTable.h"
#include "control/IPCRequestLine.h"
#include "control/IPCServer.h"
#include "control/ListenFor.h"
#include "control/ServerListCommands.h"
#include "control/SettingsCommands.h"
#include "control/StatusTexts.h"
#include "events/AddressConnIdStringPayload.h"
#include "events/AppExitRequestPayload.h"
#include "events/ClearAutoUsePayload.h"
#include "events/EventBus.h"
#include "events/EventIds.h"
#include "events/PayloadFactory.h"
#include "events/QualifiedAddressPayload.h"
#include "events/StringPayload.h"
#include "events/SyncClass.h"
#include "host/Application.h"
#include "host/ServerTableView.h"

namespace CommandDispatcher {

namespace {

// Answer of USE, DEVICE RENAME, CUSTOM EVENT and the AUTO USE requests that take a device address.
// The text goes back to the requester as it stands, so both spellings are part of the command
// interface.
constexpr const char* INVALID_ADDRESS = "ERROR: Invalid address";
// STOP USING and DEVICE INFO answer with a small letter.
constexpr const char* INVALID_ADDRESS_LOWER = "ERROR: invalid address";

using Context = IPCCommandContext;

// May be null: handlers here test the result before calling through it, or pass it on to a helper
// as it is.
Application* app(Context& c)
{
    return c.server.application();
}

// wxString::Trim changes the string in place, so this works on a copy and leaves the request line
// as received. The first call strips the right end, the second the left; white space inside the
// text stays.
wxString trimmed(const wxString& text)
{
    wxString t = text;
    t.Trim(true).Trim(false);
    return t;
}

QualifiedAddressPayload qualifiedAddress(std::uint32_t address, std::uint16_t connectionId)
{
    QualifiedAddressPayload p;
    p.address = address;
    p.connectionId = connectionId;
    return p;
}

AddressConnIdStringPayload addressAndText(std::uint32_t address, std::uint16_t connectionId, const wxString& text)
{
    AddressConnIdStringPayload p;
    p.address = address;
    p.connectionId = connectionId;
    p.string = text;
    return p;
}

// For events that carry no payload. The answer does not depend on what the event's receiver does
// with it.
wxString answerAfterPosting(int eventId)
{
    queueEvent(eventId);
    return "OK";
}

// ---- device commands ----

wxString use(Context& c)
{
    // Filled in by parseDeviceAddress and used only after it reports success; a failed parse
    // returns before any listener is added or event queued.
    std::uint32_t address = 0;
    std::uint16_t connectionId = 0;
    if (!parseDeviceAddress(app(c), c.line.a1(), address, connectionId))
        return INVALID_ADDRESS;
    // The listener has to exist before the event is queued. In the other order the device could
    // come into use before anything listens for it, and the change would be missed.
    c.sync.setListener(c.server.addListener(address, connectionId, ListenFor::KIND_IN_USE));
    if (c.line.a2().empty())
        queuePayload(EVENT_USE_DEVICE, qualifiedAddress(address, connectionId));
    else // the password goes to the server first; its acknowledgement leads to the use
        queuePayload(EVENT_SEND_DEVICE_PASSWORD, addressAndText(address, connectionId, c.line.a2()));
    return "OK";
}

// Counterpart of use: it listens for the device becoming free, again registered before the event
// is queued, and refuses a bad address with the small-letter text.
wxString stopUsing(Context& c)
{
    std::uint32_t address = 0;
    std::uint16_t connectionId = 0;
    if (!parseDeviceAddress(app(c), c.line.a1(), address, connectionId))
        return INVALID_ADDRESS_LOWER;
    c.sync.setListener(c.server.addListener(address, connectionId, ListenFor::KIND_FREE));
    queuePayload(EVENT_STOP_USING_DEVICE, qualifiedAddress(address, connectionId));
    return "OK";
}

// Resolves a1 and posts eventId with the device and text.
wxString postDeviceText(Context& c, int eventId, const wxString& text)
{
    std::uint32_t address = 0;
    std::uint16_t connectionId = 0;
    if (!parseDeviceAddress(app(c), c.line.a1(), address, connectionId))
        return INVALID_ADDRESS;
    // Only the address is checked. The text goes out as given, so an empty second argument still
    // posts the event, with an empty string.
    queuePayload(eventId, addressAndText(address, connectionId, text));
    return "OK";
}

// The first argument is passed on unchecked, and an empty one is posted too.
wxString stopUsingAll(Context& c)
{
    StringPayload p;
    p.string = c.line.a1();
    queuePayload(EVENT_STOP_USING_ALL, p);
    return "OK";
}

wxString exitRequest(Context&)
{
    queuePayload(EVENT_APP_EXIT_REQUEST, AppExitRequestPayload(false));
    return "OK";
}

// ---- texts ----

wxString clientState(Context& c)
{
    // Without an application or a table view the answer is an empty string, not an error text.
    ServerTableView* table = app(c) ? app(c)->getServerTableView() : nullptr;
    return table ? table->clientStateXml() : wxString();
}

wxString serverInfo(Context& c)
{
    ServerTableView* table = app(c) ? app(c)->getServerTableView() : nullptr;
    return table ? table->serverInfoText(trimmed(c.line.a1())) : wxString();
}

// ---- the rest of the request as one argument ----

wxString customCommand(Context& c)
{
    // The untrimmed tail after the first comma, so a pipe request keeps its
    // line end here.
    const wxString& received = c.line.received();
    // Only the first comma separates; later ones belong to the argument. For "CUSTOM COMMAND,a,b"
    // the comma is at index 14, so Mid(15) yields "a,b". Without a comma the string stays empty
    // and the event is posted all the same.
    const int comma = received.Find(',');
    StringPayload p;
    if (comma != wxNOT_FOUND)
        p.string = received.Mid(static_cast<std::size_t>(comma) + 1);
    queuePayload(EVENT_CUSTOM_COMMAND, p);
    return "OK";
}

// Takes no argument from the request: the target is the fixed text "*".
wxString clearAutoUse(Context&)
{
    ClearAutoUsePayload p;
    p.target = "*";
    queuePayload(EVENT_CLEAR_AUTO_USE, p);
    return "OK";
}

// One table row. The words are string literals, so the pointers stay valid for the whole run, and
// the lambdas used as handlers capture nothing: all they need reaches them through the Context.
struct Command {
    const char* word;
    IPCCommandHandler run;
};

// Every word is distinct, so the order of this table only keeps it
// readable; matching does not depend on it.
const Command COMMANDS[] = {
    {"USE", use},
    {"EXIT", exitRequest},
    {"STOP USING", stopUsing},
    {"STOP USING ALL", stopUsingAll},
    {"STOP USING ALL LOCAL", [](Context&) { return answerAfterPosting(EVENT_STOP_USING_ALL_LOCAL); }},
    {"DEVICE RENAME", [](Context& c) { return postDeviceText(c, EVENT_DEVICE_RENAME, c.line.a2()); }},
    {"DEVICE INFO",
     [](Context& c) { return StatusTexts(app(c), c.server.serviceMode()).getDeviceInfoText(c.line.a1()); }},
    {"LIST", [](Context& c) { return StatusTexts(app(c), c.server.serviceMode()).getDeviceListText(); }},
    {"GET CLIENT STATE", clientState},
    {"HELP", [](Context& c) { return StatusTexts(app(c), c.server.serviceMode()).getHelpText(); }},
    {"IS SERVICE", [](Context& c) { return wxString(c.server.serviceMode() ? "TRUE" : "FALSE"); }},
    {"SHOW", [](Context&) { return answerAfterPosting(EVENT_SHOW); }},
    {"AUTOFIND", [](Context&) { return answerAfterPosting(EVENT_TOGGLE_AUTO_FIND); }},
    {"CLEAR LOG", [](Context&) { return answerAfterPosting(EVENT_CLEAR_LOG); }},
    {"REVERSE", [](Context& c) { return ServerListCommands::switchReverseLookup(app(c), ""); }},
    {"REVERSE ON", [](Context& c) { return ServerListCommands::switchReverseLookup(app(c), "ON"); }},
    {"REVERSE OFF", [](Context& c) { return ServerListCommands::switchReverseLookup(app(c), "OFF"); }},
    {"SSLREVERSE", [](Context& c) { return ServerListCommands::switchSslReverseLookup(app(c), ""); }},
    {"SSLREVERSE ON", [](Context& c) { return ServerListCommands::switchSslReverseLookup(app(c), "ON"); }},
    {"SSLREVERSE OFF", [](Context& c) { return ServerListCommands::switchSslReverseLookup(app(c), "OFF"); }},
    {"GET LOG PATH", [](Context& c) { return app(c) ? app(c)->getLogPath() : wxString(); }},
    {"CUSTOM COMMAND", customCommand},
    {"AUTO USE ALL", [](Context&) { return answerAfterPosting(EVENT_TOGGLE_AUTO_USE_ALL); }},
    {"AUTO USE HUB",
     [](Context& c) {
         // Unlike the AUTO USE requests below, this one does not parse its argument as a device
         // address; the trimmed text itself is the payload, so no address error can be answered.
         queueString(EVENT_AUTO_USE_HUB, trimmed(c.line.a1()));
         return wxString("OK");
     }},
    {"AUTO USE PORT", [](Context& c) { return postAutoUseRequest(app(c), c.line.a1(), EVENT_AUTO_USE_PORT); }},
    {"AUTO USE DEVICE", [](Context& c) { return postAutoUseRequest(app(c), c.line.a1(), EVENT_AUTO_USE_DEVICE); }},
    {"AUTO USE DEVICE PORT",
     [](Context& c) { return postAutoUseRequest(app(c), c.line.a1(), EVENT_AUTO_USE_DEVICE_PORT); }},
    {"AUTO USE CLEAR ALL", clearAutoUse},
    {"MANUAL HUB ADD", [](Context& c) { return ServerListCommands::requestAddManualHub(c.line.a1()); }},
    {"MANUAL HUB REMOVE", [](Context& c) { return ServerListCommands::requestRemoveManualHub(c.line.a1()); }},
    {"MANUAL HUB REMOVE ALL", [](Context& c) { return ServerListCommands::requestRemoveAllManualHubs(app(c)); }},
    {"MANUAL HUB LIST", [](Context& c) { return ServerListCommands::getManualHubListText(app(c)); }},
    {"ADD REVERSE",
     [](Context& c) { return ServerListCommands::postReverseClientChange(true, c.line.a1(), c.line.a2()); }},
    {"REMOVE REVERSE",
     [](Context& c) { return ServerListCommands::postReverseClientChange(false, c.line.a1(), c.line.a2()); }},
    {"LIST REVERSE", [](Context& c) { return ServerListCommands::listReverseClients(c.server, c.sync, c.line.a1()); }},
    {"CUSTOM EVENT", [](Context& c) { return postDeviceText(c, EVENT_CUSTOM_EVENT, c.line.a2()); }},
    {"SERVER INFO", serverInfo},
    {"SERVER RENAME", [](Context& c) { return ServerListCommands::postServerRename(c.line.a1(), c.line.a2()); }},
    {"VERSION", [](Context&) { return wxString(kProductVersion); }},
    {"CONFIG_WRITE_STRING", [](Context& c) { return SettingsCommands::writeString(app(c), c.line); }},
    {"CONFIG_WRITE_BOOL", [](Context& c) { return SettingsCommands::writeBool(app(c), c.line); }},
    {"CONFIG_WRITE_INT", [](Context& c) { return SettingsCommands::writeInt(app(c), c.line); }},
    {"CONFIG_READ_STRING", [](Context& c) { return SettingsCommands::readString(app(c), c.line); }},
    {"CONFIG_READ_LONG", [](Context& c) { return SettingsCommands::readInt(app(c), c.line); }},
    {"CONFIG_READ_INT", [](Context& c) { return SettingsCommands::readInt(app(c), c.line); }},
    {"CONFIG_READ_BOOL", [](Context& c) { return SettingsCommands::readBool(app(c), c.line); }},
    {"EVT", [](Context& c) { return postSerializedEvent(c.line.restAfterFirstComma()); }},
    {"GET_CONNECTION_IP_AS_STRING", [](Context& c) { return SettingsCommands::connectionIp(app(c), c.line); }},
    {"GET_SSL_PEER_INFO_STRING", [](Context& c) { return SettingsCommands::sslPeerInfo(app(c), c.line); }},
    {"DELETE_CONFIG_ON_EXIT",
     [](Context& c) {
         // With no application there is nothing to set, and the answer is "OK" either way.
         if (app(c))
             app(c)->setDeleteConfigOnExit();
         return wxString("OK");
     }},
    {"HAS CMDLINE ARG",
     [](Context& c) { return wxString(app(c) && app(c)->hasCmdLineArg(c.line.a1()) ? "TRUE" : "FALSE"); }},
};

} // namespace

// The handlers keep no server of their own but take it from the Context of each call, so the same
// constant table can serve more than one server.
void registerCommands(IPCServer& server)
{
    for (const Command& command : COMMANDS)
        server.commands().add(command.word, command.run);
}

// Takes the application and address text instead of a Context, so it can be called without a
// control request. It adds no listener, and the caller's event id alone decides which kind of
// auto-use is asked for. A bad address queues nothing.
wxString postAutoUseRequest(Application* application, const wxString& deviceAddress, int eventId)
{
    std::uint32_t address = 0;
    std::uint16_t connectionId = 0;
    if (!parseDeviceAddress(application, deviceAddress, address, connectionId))
        return INVALID_ADDRESS;
    queuePayload(eventId, qualifiedAddress(address, connectionId));
    return "OK";
}

} // namespace CommandDispatcher
