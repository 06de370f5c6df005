/*
 * Converts an auto-use switch to one XML element and back. serialize chains one call per field
 * onto a temporary writer and finish yields the text; deserialize parses first, then sets all
 * eight fields by attribute name.
 */
#include "events/ToggleAutoUsePayload.h"

#include <tinyxml2.h>

#include "events/PayloadXml.h"
#include "events/PayloadXmlWriter.h"

ToggleAutoUsePayload::~ToggleAutoUsePayload() = default;

wxString ToggleAutoUsePayload::serialize(std::int32_t eventId) const
{
    // idProduct comes before idVendor here, which does not matter to deserialize, as it looks
    // attributes up by name.
    return PayloadXmlWriter("ToggleAutoUsePayload", eventId)
        .text("serverSerial", serverSerial)
        .text("serverName", serverName)
        .text("serverInterfaceName", serverInterfaceName)
        .unsignedNumber("idProduct", idProduct)
        .unsignedNumber("idVendor", idVendor)
        .unsignedNumber("address", address)
        .unsignedNumber("connectionId", connectionId)
        .unsignedNumber("state", state)
        .finish();
}

bool ToggleAutoUsePayload::deserialize(const wxString& text)
{
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    const tinyxml2::XMLElement* el = PayloadXml::parse(text, doc);
    // Past this check nothing returns false, so the fields are set together or not at all.
    if (!el)
        return false;
    serverSerial = PayloadXml::text(*el, "serverSerial");
    serverName = PayloadXml::text(*el, "serverName");
    serverInterfaceName = PayloadXml::text(*el, "serverInterfaceName");
    idProduct = static_cast<std::uint16_t>(PayloadXml::number(*el, "idProduct"));
    idVendor = static_cast<std::uint16_t>(PayloadXml::number(*el, "idVendor"));
    address = PayloadXml::address(*el, "address");
    connectionId = static_cast<std::uint16_t>(PayloadXml::number(*el, "connectionId"));
    // state has only 8 bits, so the cast keeps the low byte: 255 stays 255, 257 becomes 1.
    state = static_cast<std::uint8_t>(PayloadXml::number(*el, "state"));
    return true;
}
