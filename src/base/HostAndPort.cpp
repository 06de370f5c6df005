#include "base/HostAndPort.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {

const wxString kBlanks = " \t\r\n\v\f";

wxString trimmed(const wxString& text)
{
    const std::size_t first = text.find_first_not_of(kBlanks);
    if (first == wxString::npos)
        return wxString();
    const std::size_t last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

// strtol rules: blanks and one sign may lead; the port is the digits up to
// the first non-digit.
std::int32_t parsePort(const wxString& text)
{
    const wxScopedCharBuffer utf8 = text.utf8_str();
    const char* begin = utf8.data();
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(begin, &end, 10);
    if (end == begin || errno == ERANGE || value < INT32_MIN || value > INT32_MAX)
        return 0;
    return static_cast<std::int32_t>(value);
}

// The host goes to an address lookup, which does not take the brackets of the
// "[v6]:port" form, so "[fe80::1]" becomes "fe80::1".
wxString withoutBrackets(const wxString& host)
{
    if (host.length() >= 2 && host.StartsWith("[") && host.EndsWith("]"))
        return host.substr(1, host.length() - 2);
    return host;
}

} // namespace

void parseHostAndPort(const wxString& address, wxString& host, std::int32_t& port)
{
    const wxString text = trimmed(address);
    const std::size_t lastColon = text.rfind(':');

    if (text.find(']') != wxString::npos) {
        const std::size_t firstBracket = text.find(']');
        if (lastColon == wxString::npos || lastColon < firstBracket) {
            host = withoutBrackets(text);
            port = kDefaultServerPort;
        } else {
            host = withoutBrackets(text.substr(0, lastColon));
            port = parsePort(text.substr(lastColon + 1));
        }
        return;
    }

    if (lastColon == wxString::npos || text.find(':') != lastColon) {
        // No port, or an unbracketed IPv6 address, which cannot carry one.
        host = text;
        port = kDefaultServerPort;
        return;
    }
    host = text.substr(0, lastColon);
    port = parsePort(text.substr(lastColon + 1));
}
