/*
 * Carries a server serial and a client endpoint through XML; deserialize looks up the attribute
 * names that serialize writes.
 */
#include "events/ReversePayload.h"

#include <tinyxml2.h>

#include "events/PayloadXml.h"
#include "events/PayloadXmlWriter.h"

ReversePayload::~ReversePayload() = default;

wxString ReversePayload::serialize(std::int32_t eventId) const
{
    return PayloadXmlWriter("ReversePayload", eventId)
        .text("serverSerial", serverSerial)
        .text("clientHost", clientHost)
        .unsignedNumber("clientPort", clientPort)
        .finish();
}

bool ReversePayload::deserialize(const wxString& text)
{
    // The first argument turns on entity decoding, so an escaped ampersand in clientHost comes
    // back as a plain one.
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    const tinyxml2::XMLElement* el = PayloadXml::parse(text, doc);
    if (!el)
        return false;
    serverSerial = PayloadXml::text(*el, "serverSerial");
    clientHost = PayloadXml::text(*el, "clientHost");
    // Stored without a cast, as clientPort is 32 bits wide.
    clientPort = PayloadXml::number(*el, "clientPort");
    return true;
}
