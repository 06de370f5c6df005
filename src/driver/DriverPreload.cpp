#include "driver/DriverPreload.h"

#include "base/ResponseOutputter.h"
#include "driver/LinuxVhciKernel.h"
#include "driver/VhciDriverLoader.h"

bool preloadDriver()
{
    LinuxVhciKernel kernel;
    VhciDriverLoader loader(kernel, [](const std::string& text) { responseOutputter(wxString::FromUTF8(text)); });
    return loader.preloadDriver();
}
