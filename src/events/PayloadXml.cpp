#include "events/PayloadXml.h"

#include "base/Utf8Text.h"

#include <cstring>
#include <tinyxml2.h>

namespace {

// The C library's white space in the "C" locale; fixed here so that reading
// does not depend on the process locale.
bool isCSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

const tinyxml2::XMLElement* PayloadXml::parse(const wxString& text, tinyxml2::XMLDocument& doc)
{
    const std::string utf8 = toUtf8(text);
    if (doc.Parse(utf8.data(), utf8.size()) != tinyxml2::XML_SUCCESS)
        return nullptr;
    // A repeated attribute name is a parse error of the library itself.
    return doc.FirstChildElement();
}

wxString PayloadXml::text(const tinyxml2::XMLElement& el, const char* name)
{
    return fromUtf8(el.Attribute(name));
}

std::uint32_t PayloadXml::number(const tinyxml2::XMLElement& el, const char* name)
{
    return parseAtoi(el.Attribute(name));
}

std::uint32_t PayloadXml::address(const tinyxml2::XMLElement& el, const char* name)
{
    return parseAddress(el.Attribute(name));
}

bool PayloadXml::boolean(const tinyxml2::XMLElement& el, const char* name)
{
    const char* v = el.Attribute(name);
    return v && std::strcmp(v, "true") == 0;
}

std::uint32_t PayloadXml::parseAtoi(const char* s)
{
    if (!s)
        return 0;
    while (isCSpace(*s))
        ++s;
    bool negative = false;
    if (*s == '+' || *s == '-')
        negative = *s++ == '-';
    // Unsigned arithmetic wraps modulo 2^32 by definition, so no digit count
    // can overflow.
    std::uint32_t value = 0;
    for (; isDigit(*s); ++s)
        value = value * 10u + static_cast<std::uint32_t>(*s - '0');
    return negative ? 0u - value : value;
}

std::uint32_t PayloadXml::parseAddress(const char* s)
{
    if (!s)
        return 0;
    while (isCSpace(*s))
        ++s;
    bool negative = false;
    if (*s == '+' || *s == '-')
        negative = *s++ == '-';
    if (!isDigit(*s))
        return 0;
    constexpr std::uint64_t limit = 0xFFFFFFFFu;
    std::uint64_t value = 0;
    for (; isDigit(*s); ++s) {
        value = value * 10u + static_cast<std::uint64_t>(*s - '0');
        if (value > limit)
            return 0; // too large for 32 bits: the field reads as 0
    }
    const auto v = static_cast<std::uint32_t>(value);
    return negative ? 0u - v : v;
}

std::string PayloadXml::toUtf8(const wxString& s)
{
    return convertedUtf8(s);
}

wxString PayloadXml::fromUtf8(const char* s)
{
    if (!s)
        return wxString();
    return wxString::FromUTF8(s);
}
