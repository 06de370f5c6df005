#include "app/LookupSwitches.h"

#include "app/HandlerTable.h"
#include "events/EventBus.h"
#include "events/EventIds.h"
#include "events/LookupStateControlEvent.h"
#include "host/Application.h"

LookupSwitches::LookupSwitches(Application& app) : app_(app) {}

namespace {

void queueLookupControl(const wxString& serviceName, std::int32_t state)
{
    LookupStateControlEvent e;
    e.serviceName = serviceName;
    e.state = state;
    queuePayload(EVENT_LOOKUP_STATE_CONTROL, e);
}

} // namespace

void LookupSwitches::handleToggleAutoFind(wxThreadEvent&)
{
    bool was = app_.readBool("/General/AutoFind", app_.getAutoFindDefault());
    app_.writeBool("/General/AutoFind", !was);
    queueLookupControl("Bonjour", was ? 1 : 0);
    queueLookupControl("Bonjour SSL", was ? 1 : 0);
}

void LookupSwitches::handleAutoFindOff(wxThreadEvent&)
{
    app_.writeBool("/General/AutoFind", false);
    queueLookupControl("Bonjour", 1);
    queueLookupControl("Bonjour SSL", 1);
}

void LookupSwitches::handleToggleReverseLookup(wxThreadEvent&)
{
    bool was = app_.readBool("/General/ReverseLookup", false);
    app_.writeBool("/General/ReverseLookup", !was);
    queueLookupControl("Reverse", was ? 1 : 0);
}

void LookupSwitches::handleToggleSSLReverseLookup(wxThreadEvent&)
{
    bool was = app_.readBool("/General/SSLReverseLookup", false);
    app_.writeBool("/General/SSLReverseLookup", !was);
    queueLookupControl("SSLReverse", was ? 1 : 0);
}

namespace {

const HandlerTable<LookupSwitches>& lookupSwitchHandlers()
{
    static const HandlerTable<LookupSwitches> table{
        {EVENT_TOGGLE_AUTO_FIND, &LookupSwitches::handleToggleAutoFind},
        {EVENT_TOGGLE_REVERSE_LOOKUP, &LookupSwitches::handleToggleReverseLookup},
        {EVENT_TOGGLE_SSL_REVERSE_LOOKUP, &LookupSwitches::handleToggleSSLReverseLookup},
        {EVENT_AUTO_FIND_OFF, &LookupSwitches::handleAutoFindOff},
    };
    return table;
}

} // namespace

void LookupSwitches::bindHandlers(wxEvtHandler& on)
{
    lookupSwitchHandlers().bind(on, *this);
}

void LookupSwitches::unbindHandlers(wxEvtHandler& on)
{
    lookupSwitchHandlers().unbind(on, *this);
}
