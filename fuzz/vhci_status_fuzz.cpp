// Feeds arbitrary text to the parser of the virtual host controller's
// status files (both layouts) and to the kernel release parser. A free
// port found must be one the table lists as free.
#include "driver/VhciKernel.h"
#include "driver/VhciStatusTable.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

void checkTable(const VhciStatusTable& t, VhciHub hub)
{
    int port = t.freePort(hub);
    if (port < 0)
        return;
    bool listed = false;
    for (const VhciPortStatus& p : t.ports())
        listed = listed || (p.port == static_cast<unsigned>(port) && p.status == VhciStatusTable::kPortFree);
    check(listed);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    for (VhciLayout layout : {VhciLayout::Multiple, VhciLayout::Single}) {
        VhciStatusTable t = VhciStatusTable::parse(text, layout);
        checkTable(t, VhciHub::High);
        checkTable(t, VhciHub::Super);
        for (const VhciPortStatus& p : t.ports())
            check(p.localBusId.size() <= size && (layout == VhciLayout::Single) == (p.hub == VhciHub::None));
        if (!t.ports().empty())
            t.portOfBusId(t.ports().back().localBusId);
    }
    int major = -1;
    int minor = -1;
    bool parsed = VhciKernel::parseKernelRelease(text, major, minor);
    check(parsed ? (major >= 0 && minor >= 0) : (major == 0 && minor == 0));
    return 0;
}
