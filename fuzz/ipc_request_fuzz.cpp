// Control requests as they arrive over the local socket or the pipes: decoded,
// split into the command word and arguments, and classified as privileged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "control/IPCRequestLine.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const wxString text = IPCRequestLine::decode(std::string_view(reinterpret_cast<const char*>(data), size));
    const IPCRequestLine line(text);
    const bool privileged = line.needsPrivilege();
    // Every part comes from the request itself.
    if (line.word().length() > text.length() || line.a1().length() > text.length() ||
        line.a2().length() > text.length() || line.a3().length() > text.length() ||
        line.restAfterFirstComma().length() > text.length())
        std::abort();
    // The privileged set is a fixed list of command words.
    if (privileged && line.word().empty())
        std::abort();
    if (text.find(wxUniChar(0)) != wxString::npos)
        std::abort();
    return 0;
}
