/*
 * Writes a device address and the two connection ids of a send as XML attributes and reads them
 * back by name, so both methods must use the same spelling.
 */
#include "events/SendToGadgetPayload.h"

#include <tinyxml2.h>

#include "events/PayloadXml.h"
#include "events/PayloadXmlWriter.h"

SendToGadgetPayload::~SendToGadgetPayload() = default;

wxString SendToGadgetPayload::serialize(std::int32_t eventId) const
{
    return PayloadXmlWriter("SendToGadgetPayload", eventId)
        .unsignedNumber("address", address)
        .unsignedNumber("myConnectionId", myConnectionId)
        .unsignedNumber("targetConnectionId", targetConnectionId)
        .finish();
}

bool SendToGadgetPayload::deserialize(const wxString& text)
{
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    const tinyxml2::XMLElement* el = PayloadXml::parse(text, doc);
    // Leaves before the first assignment, so a failed parse keeps the old values.
    if (!el)
        return false;
    address = PayloadXml::address(*el, "address");
    // The cast keeps the low 16 bits: 65535 stays as it is, 65537 becomes 1.
    myConnectionId = static_cast<std::uint16_t>(PayloadXml::number(*el, "myConnectionId"));
    targetConnectionId = static_cast<std::uint16_t>(PayloadXml::number(*el, "targetConnectionId"));
    return true;
}
