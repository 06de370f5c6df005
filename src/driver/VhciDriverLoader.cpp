#include "driver/VhciDriverLoader.h"

#include <cerrno>
#include <cstring>
#include <vector>
#include <wx/log.h>
#include <wx/string.h>

namespace {

std::string errorText(int error)
{
    return std::strerror(error);
}

std::string formatted(const wxString& text)
{
    return std::string(text.utf8_str());
}

} // namespace

VhciDriverLoader::VhciDriverLoader(VhciKernel& kernel, Output output) : kernel_(kernel), output_(std::move(output)) {}

void VhciDriverLoader::report(const std::string& text)
{
    if (output_)
        output_(text);
    wxLogError("%s", wxString::FromUTF8(text));
}

std::string VhciDriverLoader::insertErrorText(int error)
{
    switch (error) {
    case ENOEXEC:
        return "Invalid module format";
    case ENOENT:
        return "Unknown symbol in module";
    case ESRCH:
        return "Module has wrong symbol version";
    case EINVAL:
        return "Invalid parameters";
    default:
        return errorText(error);
    }
}

bool VhciDriverLoader::loadModule(ModuleSource source, KernelModule module)
{
    std::string name = kernel_.moduleFileName(source, module);
    wxString wname = wxString::FromUTF8(name);
    std::vector<std::uint8_t> image;
    ModuleReadResult read = kernel_.readModuleFile(source, module, image);
    if (read.outcome != ModuleReadOutcome::Ok) {
        switch (read.outcome) {
        case ModuleReadOutcome::OpenFailed:
            report(formatted(wxString::Format("Failed to load driver %s, %d (%s)", wname, read.error,
                                              errorText(read.error))));
            break;
        case ModuleReadOutcome::Empty:
            report(formatted(wxString::Format("Error, zero byte %s, its probably corrupt", wname)));
            break;
        case ModuleReadOutcome::TooLarge:
            report(formatted(wxString::Format("Failed to allocate memory to load driver %s", wname)));
            break;
        case ModuleReadOutcome::ShortRead:
            report(formatted(wxString::Format("Failed to read entire driver %s, %d (%s)", wname, read.error,
                                              errorText(read.error))));
            break;
        case ModuleReadOutcome::Ok:
            break;
        }
        report(formatted(wxString::Format("Cannot read '%s': %s", wname, errorText(read.error))));
        return false;
    }
    int error = 0;
    int r = kernel_.insertModule(image, error);
    if (r == 0)
        return true;
    report(formatted(wxString::Format("init_module error inserting '%s': %d %s. Your kernel probably was not "
                                      "compiled with dynamic module loading functionality",
                                      wname, r, wxString::FromUTF8(insertErrorText(error)))));
    return false;
}

bool VhciDriverLoader::loadBoth(ModuleSource source)
{
    if (!loadModule(source, KernelModule::UsbipCore) || !loadModule(source, KernelModule::VhciHcd))
        return false;
    return kernel_.driverPresent();
}

bool VhciDriverLoader::preloadDriver()
{
    if (kernel_.driverPresent())
        return true;
    kernel_.runModuleLoader();
    if (kernel_.driverPresent())
        return true;
    for (ModuleSource source : {ModuleSource::WorkingDirectory, ModuleSource::SystemDirectory}) {
        if (kernel_.moduleFileExists(source, KernelModule::UsbipCore)
            && kernel_.moduleFileExists(source, KernelModule::VhciHcd))
            return loadBoth(source);
    }
    return false;
}
