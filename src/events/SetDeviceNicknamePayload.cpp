/*
 * Converts a nickname change to one XML element and back. Numbers and texts go through different
 * helpers, and a new field has to be added to serialize, deserialize and the header's operator==
 * alike, or it is lost on the way or ignored in comparisons.
 */
#include "events/SetDeviceNicknamePayload.h"

#include <tinyxml2.h>

#include "events/PayloadXml.h"
#include "events/PayloadXmlWriter.h"

SetDeviceNicknamePayload::~SetDeviceNicknamePayload() = default;

wxString SetDeviceNicknamePayload::serialize(std::int32_t eventId) const
{
    return PayloadXmlWriter("SetDeviceNicknamePayload", eventId)
        .unsignedNumber("address", address)
        .unsignedNumber("connectionId", connectionId)
        .unsignedNumber("idVendor", idVendor)
        .unsignedNumber("idProduct", idProduct)
        .text("deviceSerial", deviceSerial)
        .text("nickname", nickname)
        .finish();
}

bool SetDeviceNicknamePayload::deserialize(const wxString& text)
{
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    // el belongs to doc, so the values are copied into the fields before doc goes out of scope.
    const tinyxml2::XMLElement* el = PayloadXml::parse(text, doc);
    if (!el)
        return false;
    address = PayloadXml::address(*el, "address");
    // These three fields are 16 bits wide; the casts drop higher bits, so 65536 becomes 0.
    connectionId = static_cast<std::uint16_t>(PayloadXml::number(*el, "connectionId"));
    idVendor = static_cast<std::uint16_t>(PayloadXml::number(*el, "idVendor"));
    idProduct = static_cast<std::uint16_t>(PayloadXml::number(*el, "idProduct"));
    deviceSerial = PayloadXml::text(*el, "deviceSerial");
    nickname = PayloadXml::text(*el, "nickname");
    return true;
}
