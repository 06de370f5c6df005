#pragma once
// Rebuilds a payload from its XML form and queues it as a thread event, for
// the control request "EVT". Stateless; called on the main thread while one
// control request is handled (queuing is safe from any thread).

#include <wx/string.h>

class wxThreadEvent;

// Answer texts.
inline constexpr const char* EVT_ANSWER_OK = "OK";
inline constexpr const char* EVT_ANSWER_XML_FAILED = "ERROR:XML load failed";
inline constexpr const char* EVT_ANSWER_REFUSED = "ERROR: Event id not allowed";

// Parses text; on success builds the event whose id is the element's
// "eventId" (read like atoi) and whose payload is the one of the nine classes
// the element names (none for any other name), and stores it in event
// (caller owns it). Returns the answer text: "OK" with an event; "ERROR:XML
// load failed" for unparsable text or a document without elements; the refusal
// text, with no event, for the ids of the stop sequence (32, 33, 34) as the
// final 32-bit id.
wxString buildSerializedEvent(const wxString& text, wxThreadEvent*& event);

// As buildSerializedEvent, then queues the event on the application object.
// Returns the answer for the request.
wxString postSerializedEvent(const wxString& text);
