/*
 * Writes a host and port as one XML element and reads them back through the same attribute names,
 * so both methods must change together.
 */
#include "events/HostPortPayload.h"

#include <tinyxml2.h>

#include "events/PayloadXml.h"
#include "events/PayloadXmlWriter.h"

HostPortPayload::~HostPortPayload() = default;

wxString HostPortPayload::serialize(std::int32_t eventId) const
{
    return PayloadXmlWriter("HostPortPayload", eventId).text("host", host).signedNumber("port", port).finish();
}

bool HostPortPayload::deserialize(const wxString& text)
{
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    const tinyxml2::XMLElement* el = PayloadXml::parse(text, doc);
    if (!el)
        return false;
    host = PayloadXml::text(*el, "host");
    // A missing or non-numeric port reads as 0 and does not fail the call.
    port = PayloadXml::signedNumber(*el, "port");
    return true;
}
