/*
 * Writes the payload's three fields as XML and reads them back. Both directions must use the same
 * field names, or a value is lost on the way. When the text does not parse, deserialize returns
 * before it touches a field.
 */
#include "events/AddressConnIdStringPayload.h"

#include <tinyxml2.h>

#include "events/PayloadXml.h"
#include "events/PayloadXmlWriter.h"

AddressConnIdStringPayload::~AddressConnIdStringPayload() = default;

wxString AddressConnIdStringPayload::serialize(std::int32_t eventId) const
{
    return PayloadXmlWriter("AddressConnIdStringPayload", eventId)
        .unsignedNumber("address", address)
        .unsignedNumber("connectionId", connectionId)
        .text("string", string)
        .finish();
}

bool AddressConnIdStringPayload::deserialize(const wxString& text)
{
    // Whitespace is preserved so that spaces in the string survive the round trip. The element
    // found below belongs to doc, which must therefore outlive the reads.
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    const tinyxml2::XMLElement* el = PayloadXml::parse(text, doc);
    if (!el)
        return false;
    address = PayloadXml::address(*el, "address");
    connectionId = static_cast<std::uint16_t>(PayloadXml::number(*el, "connectionId"));
    string = PayloadXml::text(*el, "string");
    return true;
}
