#pragma once
// Common base of payloads that can be written as XML: one element named after
// the class, "eventId" first, then every field as an attribute. The control
// request "EVT" carries this form (see PayloadFactory). serialize and
// deserialize keep no shared state, so any thread may call them.

#include <cstdint>
#include <wx/object.h>
#include <wx/string.h>

class SerializablePayload : public wxObject {
public:
    ~SerializablePayload() override;

    // The payload's XML text for the given event id: one element closed with
    // "/>" and followed by one line feed. Cannot fail; the payload is unchanged.
    virtual wxString serialize(std::int32_t eventId) const = 0;

    // Sets every field from the first element of text, whatever its name
    // (missing attributes give empty, 0 or false). Returns false, leaving the
    // payload unchanged, when text is not well-formed XML (empty, white space
    // only, an attribute repeated within an element) or holds no element.
    virtual bool deserialize(const wxString& text) = 0;

protected:
    SerializablePayload() = default;
    SerializablePayload(const SerializablePayload&) = default;
    SerializablePayload& operator=(const SerializablePayload&) = default;
};
