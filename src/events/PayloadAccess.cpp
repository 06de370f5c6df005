/*
 * Holds the non-template part of payload reading: the warning for a mismatch, and a text lookup
 * that accepts either a payload or the event's own string.
 */
#include "events/PayloadAccess.h"

#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <wx/log.h>

#include "events/EventIds.h"
#include "events/StringPayload.h"

namespace payload_access_detail {

namespace {

wxString readableTypeName(const std::type_info& type)
{
    int status = 0;
    // __cxa_demangle returns a malloc'd buffer, hence free as the deleter; if it fails, the raw
    // type name is used.
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    return wxString::FromUTF8(status == 0 && name ? name.get() : type.name());
}

} // namespace

// Relies on the caller having found the mismatch: it only tells an empty payload from a wrong one.
void logPayloadMismatch(const wxThreadEvent& e, const std::type_info& expected)
{
    const char* name = eventIdName(e.GetId());
    const wxString found = payloadOf(e).IsNull() ? wxString("no payload") : wxString("another payload");
    wxLogWarning("Incorrect or non-convertible data type: event %d (%s) carries %s, expected %s; ignored", e.GetId(),
                 wxString(name ? name : "unknown id"), found, readableTypeName(expected));
}

} // namespace payload_access_detail

wxString eventText(const wxThreadEvent& e)
{
    const wxAny& any = payloadOf(e);
    // A StringPayload takes precedence even when its text is empty.
    if (any.CheckType<StringPayload>())
        return any.As<StringPayload>().string;
    return e.GetString();
}
