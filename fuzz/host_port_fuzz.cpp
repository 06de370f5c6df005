// Server addresses typed into the control API ("MANUAL HUB ADD,<address>").
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/HostAndPort.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const wxString address = wxString::FromUTF8(reinterpret_cast<const char*>(data), size);
    wxString host;
    std::int32_t port = 0;
    parseHostAndPort(address, host, port);
    // The host is always a part of the address.
    if (host.length() > address.length())
        std::abort();
    return 0;
}
