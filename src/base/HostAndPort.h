#pragma once
// Splits a server address typed by a user ("name", "name:port", "a.b.c.d:port",
// "[v6]", "[v6]:port", bare "v6") into a host and a port. Keeps no state;
// callable from any thread.

#include <cstdint>
#include <wx/string.h>

inline constexpr std::int32_t kDefaultServerPort = 7575;

// Both outputs are always written. A port that cannot be read (nothing after
// the ":", no leading digits, or beyond 32 bits) gives 0; other ports are
// written as read, not checked against the TCP range.
void parseHostAndPort(const wxString& address, wxString& host, std::int32_t& port);

// 1 to 65535: anything else would be cut to 16 bits on the way to the socket
// and reach some other service.
inline constexpr bool isTcpPort(long long port)
{
    return port >= 1 && port <= 65535;
}
