#pragma once
// Building and queuing thread events on the application object (wxTheApp).
// Every event is a heap wxThreadEvent of type wxEVT_THREAD handed to
// wxQueueEvent: the queue owns it from then on and it is handled later on the
// main thread; nothing is dispatched synchronously. When there is no
// application object (before it exists or after it is gone) the event is
// logged and discarded, and the helpers return false.
// Any thread may call these functions.

#include <wx/event.h>
#include <wx/string.h>

#include "events/EventIds.h"

// Queues event on the application object; takes ownership of event in every
// case (deleted when it cannot be queued). False when there is no application
// object or event is null.
bool queueThreadEvent(wxThreadEvent* event);

// Queues event on target instead of the application object (the answer to
// EVENT_GET_APPLICATION goes to the handler that asked). Same ownership rule.
bool queueThreadEventOn(wxEvtHandler* target, wxThreadEvent* event);

// A new event with the id and nothing in it (the caller fills it and queues it).
wxThreadEvent* newThreadEvent(int id);

// An event that carries nothing.
bool queueEvent(int id);

// An event that carries a copy of payload.
template <class T> bool queuePayload(int id, const T& payload)
{
    wxThreadEvent* e = newThreadEvent(id);
    e->SetPayload(payload);
    return queueThreadEvent(e);
}

// An event that carries a connection id (or -1 for every connection) in its
// long value.
bool queueLong(int id, long value);

// An event that carries a text in its string.
bool queueString(int id, const wxString& text);
