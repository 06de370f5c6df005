/*
 * Runs a loader that lives for one call and hands back its verdict and reason.
 */
#include "driver/DriverPreload.h"

#include "base/ResponseOutputter.h"
#include "driver/LinuxVhciKernel.h"
#include "driver/VhciDriverLoader.h"

bool preloadDriver(std::string& reason)
{
    LinuxVhciKernel kernel;
    VhciDriverLoader loader(kernel, [](const std::string& text) { responseOutputter(wxString::FromUTF8(text)); });
    const bool present = loader.preloadDriver();
    // Assigned on success too, so the caller's earlier text is always replaced.
    reason = loader.failureReason();
    return present;
}
