#include "driver/VhciPortFinder.h"

#include "driver/VhciStatusTable.h"

#include <cerrno>
#include <string>
#include <wx/log.h>

int VhciPortFinder::findFreePort(VhciKernel& kernel, VhciLayout layout, std::uint32_t attachSpeed,
                                 bool reportNoFreePort)
{
    return layout == VhciLayout::Multiple ? findInControllers(kernel, attachSpeed, reportNoFreePort)
                                          : findInSingleFile(kernel);
}

int VhciPortFinder::findInControllers(VhciKernel& kernel, std::uint32_t attachSpeed, bool reportNoFreePort)
{
    const VhciHub wanted = VhciStatusTable::hubForSpeed(attachSpeed);
    for (unsigned index = 0;; ++index) {
        std::string text;
        VhciFileResult r = kernel.readStatus(VhciLayout::Multiple, index, text);
        if (r.failedStep == VhciFileStep::Open) {
            // A missing file means every controller has been looked at.
            if (r.error == ENOENT) {
                if (reportNoFreePort)
                    wxLogError("There are no more free vhci_hcd ports, this device cant be attached!");
                return kNoFreePort;
            }
            wxLogMessage("Error %lu reading vhci_hcd status", static_cast<unsigned long>(r.error));
            return -1;
        }
        if (!r.ok()) {
            wxLogError("Error %lu determining free virtual port", static_cast<unsigned long>(r.error));
            return -1;
        }
        int port = VhciStatusTable::parse(text, VhciLayout::Multiple).freePort(wanted);
        if (port >= 0)
            return port;
    }
}

int VhciPortFinder::findInSingleFile(VhciKernel& kernel)
{
    std::string text;
    VhciFileResult r = kernel.readStatus(VhciLayout::Single, 0, text);
    if (r.failedStep == VhciFileStep::Open) {
        wxLogError("Error %lu reading vhci_hcd status, is the vhci_hcd driver loaded?",
                   static_cast<unsigned long>(r.error));
        return -1;
    }
    if (!r.ok()) {
        wxLogError("Error %lu reading free virtual port", static_cast<unsigned long>(r.error));
        return -1;
    }
    // No free port in the older file is reported by the caller's attach failure only.
    const int port = VhciStatusTable::parse(text, VhciLayout::Single).freePort(VhciHub::None);
    return port >= 0 ? port : kNoFreePort;
}
