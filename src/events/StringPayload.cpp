/*
 * Wraps a single text in XML and unwraps it; the event id given to serialize is not restored by
 * deserialize, so the caller must keep track of it.
 */
#include "events/StringPayload.h"

#include <tinyxml2.h>

#include "events/PayloadXml.h"
#include "events/PayloadXmlWriter.h"

StringPayload::~StringPayload() = default;

wxString StringPayload::serialize(std::int32_t eventId) const
{
    return PayloadXmlWriter("StringPayload", eventId).text("string", string).finish();
}

bool StringPayload::deserialize(const wxString& text)
{
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    const tinyxml2::XMLElement* el = PayloadXml::parse(text, doc);
    if (!el)
        return false;
    string = PayloadXml::text(*el, "string");
    return true;
}
