/*
 * Turns the payload to and from XML, with matching element names on both sides, so a change to one
 * side needs the same change on the other.
 */
#include "events/ToggleSkyReachPayload.h"

#include <tinyxml2.h>

#include "events/PayloadXml.h"
#include "events/PayloadXmlWriter.h"

ToggleSkyReachPayload::~ToggleSkyReachPayload() = default;

wxString ToggleSkyReachPayload::serialize(std::int32_t eventId) const
{
    return PayloadXmlWriter("ToggleSkyReachPayload", eventId)
        .text("serverSerial", serverSerial)
        .boolean("on", on)
        .finish();
}

bool ToggleSkyReachPayload::deserialize(const wxString& text)
{
    // Whitespace is preserved so that blanks in a serial survive the round trip.
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    const tinyxml2::XMLElement* el = PayloadXml::parse(text, doc);
    // A failed parse leaves both fields as they were.
    if (!el)
        return false;
    serverSerial = PayloadXml::text(*el, "serverSerial");
    on = PayloadXml::boolean(*el, "on");
    return true;
}
