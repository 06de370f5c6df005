#pragma once
// Writing side of the payloads' XML form: one element named after the class,
// attribute "eventId" first, then each field in the order it is written.
// Used once per serialize call on the calling thread.

#include <cstdint>
#include <memory>
#include <wx/string.h>

namespace tinyxml2 {
class XMLPrinter;
}

class PayloadXmlWriter {
public:
    PayloadXmlWriter(const char* elementName, std::int32_t eventId);
    ~PayloadXmlWriter();
    PayloadXmlWriter(const PayloadXmlWriter&) = delete;
    PayloadXmlWriter& operator=(const PayloadXmlWriter&) = delete;

    // Form T: UTF-8 with the five XML entities.
    PayloadXmlWriter& text(const char* name, const wxString& value);
    // Form U ("%u").
    PayloadXmlWriter& unsignedNumber(const char* name, std::uint32_t value);
    // Form S ("%d").
    PayloadXmlWriter& signedNumber(const char* name, std::int32_t value);
    // Form B ("true" or "false").
    PayloadXmlWriter& boolean(const char* name, bool value);

    // Closes the element and returns the text (ends with "/>" and a line feed).
    wxString finish();

private:
    std::unique_ptr<tinyxml2::XMLPrinter> printer_;
};
