/*
 * Turns a device filter into XML attributes and back. Both directions rely on the same attribute
 * names, and the ids are read as 32-bit numbers before being narrowed to their fields.
 */
#include "events/IgnoreDevicePayload.h"

#include <tinyxml2.h>

#include "events/PayloadXml.h"
#include "events/PayloadXmlWriter.h"

IgnoreDevicePayload::~IgnoreDevicePayload() = default;

wxString IgnoreDevicePayload::serialize(std::int32_t eventId) const
{
    return PayloadXmlWriter("IgnoreDevicePayload", eventId)
        .unsignedNumber("idVendor", idVendor)
        .unsignedNumber("idProduct", idProduct)
        .unsignedNumber("connectionId", connectionId)
        .text("deviceSerial", deviceSerial)
        .boolean("qualifyBySerial", qualifyBySerial)
        .finish();
}

bool IgnoreDevicePayload::deserialize(const wxString& text)
{
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    const tinyxml2::XMLElement* el = PayloadXml::parse(text, doc);
    // Returning before the first assignment leaves the object unchanged after a failed parse.
    if (!el)
        return false;
    // The cast keeps the low 16 bits: "65537" becomes 1, and a missing attribute gives 0.
    idVendor = static_cast<std::uint16_t>(PayloadXml::number(*el, "idVendor"));
    idProduct = static_cast<std::uint16_t>(PayloadXml::number(*el, "idProduct"));
    connectionId = static_cast<std::uint16_t>(PayloadXml::number(*el, "connectionId"));
    deviceSerial = PayloadXml::text(*el, "deviceSerial");
    // Exactly "true" gives true; "1" or a missing attribute gives false.
    qualifyBySerial = PayloadXml::boolean(*el, "qualifyBySerial");
    return true;
}
