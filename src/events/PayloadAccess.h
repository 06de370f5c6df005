#pragma once
// Checked reading of a thread event's payload. Every handler reads its payload
// through readPayload: a payload of another class, or none, is logged as a
// warning naming the event id and the handler ignores the event (the "EVT"
// control request lets a local user post any payload under any id, so a
// mismatch is outside input, not a fault of ours). Never calls
// wxThreadEvent::GetPayload on an unchecked type, which would assert.
// Free functions; main thread (where handlers run), or any thread that owns
// the event.
//
//     void Foo::handleUseDevice(wxThreadEvent& event)
//     {
//         QualifiedAddressPayload p;
//         if (!readPayload(event, p))
//             return; // (a handler of a shared id calls event.Skip() first)
//         ...
//     }

#include <typeinfo>
#include <wx/any.h>
#include <wx/event.h>
#include <wx/string.h>

namespace payload_access_detail {

// wxThreadEvent keeps its wxAny protected; a pointer to that member taken
// through a derived class is the one standard way to read it without copying.
struct PayloadPeek : wxThreadEvent {
    static const wxAny& of(const wxThreadEvent& e) { return e.*(&PayloadPeek::m_payload); }
};

// Logs the mismatch for readPayload; typeName is the expected class.
void logPayloadMismatch(const wxThreadEvent& e, const std::type_info& expected);

} // namespace payload_access_detail

// The event's payload store (empty when the event carries none).
inline const wxAny& payloadOf(const wxThreadEvent& e)
{
    return payload_access_detail::PayloadPeek::of(e);
}

inline bool hasPayload(const wxThreadEvent& e)
{
    return !payloadOf(e).IsNull();
}

// True when the event's payload is a T.
template <class T> bool payloadIs(const wxThreadEvent& e)
{
    return payloadOf(e).CheckType<T>();
}

// Copies the payload into out when it is a T and returns true. Otherwise logs
// a warning with the event id, leaves out unchanged and returns false.
template <class T> bool readPayload(const wxThreadEvent& e, T& out)
{
    const wxAny& any = payloadOf(e);
    if (!any.CheckType<T>()) {
        payload_access_detail::logPayloadMismatch(e, typeid(T));
        return false;
    }
    out = any.As<T>();
    return true;
}

// The text of an event that carries a text: the event's string, or the text of
// a StringPayload when one was posted instead (the "EVT" request can only post
// payloads). Never logs.
wxString eventText(const wxThreadEvent& e);
