/*
 * Turns a rename request into one XML element and back, matching the two attributes by name.
 */
#include "events/RenameServerPayload.h"

#include <tinyxml2.h>

#include "events/PayloadXml.h"
#include "events/PayloadXmlWriter.h"

RenameServerPayload::~RenameServerPayload() = default;

wxString RenameServerPayload::serialize(std::int32_t eventId) const
{
    return PayloadXmlWriter("RenameServerPayload", eventId)
        .text("serverSerial", serverSerial)
        .text("serverName", serverName)
        .finish();
}

bool RenameServerPayload::deserialize(const wxString& text)
{
    // Must outlive el, which points into this document's nodes.
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    const tinyxml2::XMLElement* el = PayloadXml::parse(text, doc);
    if (!el)
        return false;
    // Assigned only after a successful parse, so a failed one changes neither field.
    serverSerial = PayloadXml::text(*el, "serverSerial");
    serverName = PayloadXml::text(*el, "serverName");
    return true;
}
