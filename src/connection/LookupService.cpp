/*
 * Connects a lookup service to the event system in both directions. Control events arrive through
 * a handler bound on the application object and are turned into the derived class's start, stop or
 * refresh. Found servers leave through announceServer, which posts them within a budget.
 */
#include "connection/LookupService.h"

#include "connection/Transport.h"
#include "events/EventBudget.h"
#include "events/EventBus.h"
#include "events/LookupStateChangePayload.h"
#include "events/LookupStateControlEvent.h"
#include "events/PayloadAccess.h"

#include <wx/app.h>
#include <wx/log.h>

LookupService::LookupService(Application* app, const wxString& serviceName, const wxString& serviceDescription)
    : name(serviceName.Clone()), application(app), description(serviceDescription.Clone()),
      announcements_(EventBudget::create(kMaxUnhandledAnnouncements, EventBudget::WhenFull::Drop))
{
    boundOn_ = wxTheApp;
    if (boundOn_) {
        boundOn_->Bind(wxEVT_THREAD, &LookupService::handleLookupStateControl, this, EVENT_LOOKUP_STATE_CONTROL);
        controlBound_ = true;
    }
}

// Unbinds nothing: unbindEvents is virtual, and a call from here would no longer reach a derived
// class's version.
LookupService::~LookupService() = default;

void LookupService::unbindEvents()
{
    // The flag makes a second call harmless, and covers a service made without an application
    // object.
    if (controlBound_ && boundOn_)
        boundOn_->Unbind(wxEVT_THREAD, &LookupService::handleLookupStateControl, this, EVENT_LOOKUP_STATE_CONTROL);
    controlBound_ = false;
}

void LookupService::handleLookupStateControl(wxThreadEvent& event)
{
    // Done before any return, so that the other services bound on the same object also get the
    // event.
    event.Skip();
    LookupStateControlEvent control;
    if (!readPayload(event, control))
        return;
    if (!control.serviceName.empty() && control.serviceName != name)
        return;
    switch (control.state) {
    case LookupStateControlEvent::STATE_START:
        start();
        break;
    case LookupStateControlEvent::STATE_STOP:
        stop();
        break;
    case LookupStateControlEvent::STATE_REFRESH:
        refresh();
        break;
    default:
        break;
    }
}

void LookupService::announceServer(Transport* transport, const wxString& text)
{
    LookupStateChangePayload found;
    found.transport = transport;
    found.service = this;
    // A deep copy: the event is read on the main thread.
    found.serviceText = text.Clone();
    // A successful post hands the transport to the event's handler, so it must not be touched here
    // afterwards.
    if (!announcements_->post(EVENT_SERVER_FOUND, found))
        delete transport; // nobody received it
}
