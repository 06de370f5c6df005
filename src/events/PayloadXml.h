#pragma once
// Reading side of the payloads' XML form: document parsing with the checks
// the form needs, attribute look-up, and the number and text forms as read.
// Stateless; any thread.

#include <cstdint>
#include <string>
#include <wx/string.h>

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
} // namespace tinyxml2

class PayloadXml {
public:
    // Parses text (encoded as UTF-8) into doc, which the caller creates with
    // entity processing on and white space preserved. Returns the document's
    // first top-level element, or nullptr when tinyxml2 refuses the text (blank
    // input, duplicate attributes, ...) or finds no element in it.
    static const tinyxml2::XMLElement* parse(const wxString& text, tinyxml2::XMLDocument& doc);

    // Form T: the attribute decoded from UTF-8; empty when missing.
    static wxString text(const tinyxml2::XMLElement& el, const char* name);
    // Form U (every field but `address`) and S: like atoi, modulo 2^32; 0 when
    // missing. Callers keep the low bits their field holds.
    static std::uint32_t number(const tinyxml2::XMLElement& el, const char* name);
    static std::int32_t signedNumber(const tinyxml2::XMLElement& el, const char* name)
    {
        return static_cast<std::int32_t>(number(el, name));
    }
    // Form U of `address` fields: like wcstoul in base 10; 0 when missing, when
    // no digit follows, or when the digits do not fit in 32 bits.
    static std::uint32_t address(const tinyxml2::XMLElement& el, const char* name);
    // Form B: true exactly for "true".
    static bool boolean(const tinyxml2::XMLElement& el, const char* name);

    // The number rules on a plain C text (nullptr reads as missing).
    static std::uint32_t parseAtoi(const char* s);
    static std::uint32_t parseAddress(const char* s);

    // Explicit UTF-8 conversions that do not depend on the C library's locale.
    // Text that cannot be encoded gives an empty result.
    static std::string toUtf8(const wxString& s);
    static wxString fromUtf8(const char* s);
};
