#include "app/ClientHooks.h"

#include "app/DeviceTableLookup.h"
#include "app/HandlerTable.h"
#include "app/LocalApplication.h"
#include "events/EventIds.h"
#include "events/PayloadAccess.h"

#include <cstdlib>
#include <wx/log.h>
#include <wx/strconv.h>

ClientHooks::ClientHooks(LocalApplication& app) : app_(app) {}

const char* ClientHooks::hookName(Hook hook)
{
    switch (hook) {
    case Hook::BeforeBind:
        return "onClientBeforeBind";
    case Hook::AfterBind:
        return "onClientAfterBind";
    case Hook::BeforeUnbind:
        return "onClientBeforeUnbind";
    case Hook::AfterUnbind:
        break;
    }
    return "onClientAfterUnbind";
}

std::array<wxString, 3> ClientHooks::hookKeys(Hook hook, std::uint16_t idVendor, std::uint16_t idProduct,
                                              std::uint32_t address, const wxString& serverKey)
{
    const wxString base = wxString("/Events/") + hookName(hook);
    const unsigned vendor = idVendor;
    const unsigned product = idProduct;
    return {
        wxString::Format("%s.%04x.%04x.%u.%s", base, vendor, product, static_cast<unsigned>(address), serverKey),
        wxString::Format("%s.%04x.%04x", base, vendor, product),
        wxString::Format("%s.%s", base, serverKey),
    };
}

void ClientHooks::runClientHooks(Hook hook, const DeviceEvent& device, const ConnectionEvent& server)
{
    // The user's commands belong to a running client, not to its stop.
    if (app_.isStopping())
        return;
    const wxString k = serverKeyFor(app_, server);
    for (const wxString& key : hookKeys(hook, device.idVendor, device.idProduct, device.address, k)) {
        wxString command;
        if (!app_.readString(key, command))
            continue;
        executeClientHook(key, command);
        if (hook != Hook::BeforeBind)
            break;
    }
}

int ClientHooks::executeClientHook(const wxString& key, const wxString& command)
{
    const wxCharBuffer converted = command.mb_str(wxConvLibc);
    int status;
    if (!command.empty() && converted.length() == 0) {
        // Not expressible in the C library's encoding: running a mangled
        // command could do something else than the user stored.
        status = -1;
        wxLogError("Hook %s not run: its command cannot be converted to the system encoding", key);
    } else {
        status = std::system(converted.data() ? converted.data() : "");
    }
    wxLogMessage("%s", wxString("Executed ") + key + " \"" + command + "\" returned " + wxString::Format("%d", status));
    return status;
}

void ClientHooks::handleSetClientHook(wxThreadEvent& event)
{
    AddressConnIdStringPayload p;
    if (!readPayload(event, p))
        return;
    setClientHook(p.string);
}

void ClientHooks::setClientHook(const wxString& text)
{
    const int eq = text.Find('=');
    if (eq == wxNOT_FOUND)
        return;
    const wxString name = text.Left(static_cast<std::size_t>(eq));
    const wxString value = text.Mid(static_cast<std::size_t>(eq) + 1);
    if (name.empty())
        return; // no settings entry has an empty name
    const wxString key = name.Upper().StartsWith("ONCLIENT") ? wxString("/Events/") + name : name;
    if (value.IsSameAs("REMOVE", false))
        app_.settings().deleteEntry(key, false);
    else
        app_.writeString(key, value);
}

namespace {

const HandlerTable<ClientHooks>& clientHooksHandlers()
{
    static const HandlerTable<ClientHooks> table{
        {EVENT_SET_CLIENT_HOOK, &ClientHooks::handleSetClientHook},
    };
    return table;
}

} // namespace

void ClientHooks::bindHandlers(wxEvtHandler& on)
{
    clientHooksHandlers().bind(on, *this);
}

void ClientHooks::unbindHandlers(wxEvtHandler& on)
{
    clientHooksHandlers().unbind(on, *this);
}
