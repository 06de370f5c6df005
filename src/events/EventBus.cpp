#include "events/EventBus.h"

#include <wx/app.h>
#include <wx/log.h>

bool queueThreadEventOn(wxEvtHandler* target, wxThreadEvent* event)
{
    if (!event)
        return false;
    if (!target) {
        // wxQueueEvent would only assert and leak the event.
        wxLogWarning("need an object to queue event for: event %d discarded", event->GetId());
        delete event;
        return false;
    }
    wxQueueEvent(target, event);
    return true;
}

bool queueThreadEvent(wxThreadEvent* event)
{
    return queueThreadEventOn(wxTheApp, event);
}

wxThreadEvent* newThreadEvent(int id)
{
    return new wxThreadEvent(wxEVT_THREAD, id);
}

bool queueEvent(int id)
{
    return queueThreadEvent(newThreadEvent(id));
}

bool queueLong(int id, long value)
{
    wxThreadEvent* e = newThreadEvent(id);
    e->SetExtraLong(value);
    return queueThreadEvent(e);
}

bool queueString(int id, const wxString& text)
{
    wxThreadEvent* e = newThreadEvent(id);
    // A deep copy: the event may be handled on another thread than this one.
    e->SetString(text.Clone());
    return queueThreadEvent(e);
}
