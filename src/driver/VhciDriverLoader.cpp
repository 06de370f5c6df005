/*
 * Gets the vhci_hcd driver into the kernel by trying one way after another and stopping at the
 * first that works. preloadDriver asks the kernel whether the driver is there after each step,
 * then uses loadBoth, loadModule and loadOpened to check and insert module files. Failures take
 * two paths: report sends full messages out at once, while tried gathers short notes that become
 * the one-line reason_ if nothing worked.
 */
#include "driver/VhciDriverLoader.h"

#include <cerrno>
#include <cstring>
#include <sys/wait.h>
#include <wx/log.h>
#include <wx/string.h>

namespace {

// Octal: mode 0664 & 022 leaves 020 and is refused, 0644 & 022 leaves 0 and passes.
constexpr std::uint32_t kWritableByGroupOrOthers = 022;

std::string errorText(int error)
{
    return std::strerror(error);
}

std::string formatted(const wxString& text)
{
    return std::string(text.utf8_str());
}

std::string joined(const std::vector<std::string>& parts)
{
    std::string out;
    for (const std::string& p : parts) {
        if (!out.empty())
            out += "; ";
        out += p;
    }
    return out;
}

} // namespace

VhciDriverLoader::VhciDriverLoader(VhciKernel& kernel, Output output) : kernel_(kernel), output_(std::move(output)) {}

void VhciDriverLoader::report(const std::string& text)
{
    if (output_)
        output_(text);
    // The text goes in as an argument, not as the format, so a percent sign in a file name is
    // printed as it stands.
    wxLogError("%s", wxString::FromUTF8(text));
}

void VhciDriverLoader::tried(const std::string& text)
{
    tried_.push_back(text);
}

// When a module is inserted, some error numbers mean something other than their usual text: ENOENT
// would read as a missing file, though the file was opened and a symbol was not found.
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

std::string VhciDriverLoader::refusalText(const ModuleFileInfo& info)
{
    // The first failed test gives the text, so a file with several problems shows only one.
    if (!info.regular)
        return "not a regular file";
    if (info.ownerUid != 0)
        return formatted(wxString::Format("owned by uid %u, not by root", static_cast<unsigned>(info.ownerUid)));
    if (info.mode & kWritableByGroupOrOthers)
        return formatted(wxString::Format("writable by group or others (mode %04o)", static_cast<unsigned>(info.mode)));
    return std::string();
}

std::string VhciDriverLoader::moduleLoaderText(int waitStatus)
{
    // Tested first because -1 is not a wait status the macros below can decode. On Linux 256 reads
    // as exit status 1, and 9 as signal 9.
    if (waitStatus == -1)
        return "\"modprobe vhci-hcd\" could not be run";
    if (WIFEXITED(waitStatus))
        return formatted(wxString::Format("\"modprobe vhci-hcd\" exited with status %d", WEXITSTATUS(waitStatus)));
    if (WIFSIGNALED(waitStatus))
        return formatted(wxString::Format("\"modprobe vhci-hcd\" ended by signal %d", WTERMSIG(waitStatus)));
    return formatted(wxString::Format("\"modprobe vhci-hcd\" ended with wait status %d", waitStatus));
}

bool VhciDriverLoader::loadModule(ModuleSource source, KernelModule module)
{
    const std::string name = kernel_.moduleFileName(source, module);
    const wxString wname = wxString::FromUTF8(name);
    ModuleFileInfo info;
    int error = 0;
    const int handle = kernel_.openModuleFile(source, module, info, error);
    if (handle < 0) {
        // No handle was opened on this path, so both returns leave without closing one.
        if (error == ELOOP) {
            report(formatted(wxString::Format("Module file %s not loaded: it is a symbolic link", wname)));
            tried(name + ": a symbolic link");
            return false;
        }
        report(formatted(wxString::Format("Failed to load driver %s, %d (%s)", wname, error, errorText(error))));
        report(formatted(wxString::Format("Cannot read '%s': %s", wname, errorText(error))));
        tried(name + ": " + errorText(error));
        return false;
    }
    // The lambda gathers the early returns, so the handle is closed once whether the file is
    // refused, empty, rejected by the kernel or loaded.
    const bool loaded = [&] {
        const std::string refused = refusalText(info);
        if (!refused.empty()) {
            report(formatted(wxString::Format("Module file %s not loaded: %s", wname, wxString::FromUTF8(refused))));
            tried(name + ": " + refused);
            return false;
        }
        if (info.size == 0) {
            report(formatted(wxString::Format("Error, zero byte %s, its probably corrupt", wname)));
            report(formatted(wxString::Format("Cannot read '%s': %s", wname, errorText(0))));
            tried(name + ": empty");
            return false;
        }
        return loadOpened(handle, name);
    }();
    kernel_.closeModuleFile(handle);
    return loaded;
}

bool VhciDriverLoader::loadOpened(int handle, const std::string& name)
{
    int error = 0;
    // Passes the open handle, not the name, so a file swapped in under the same name after the
    // checks is not the one loaded.
    const int r = kernel_.loadModuleFile(handle, error);
    if (r == 0)
        return true;
    const std::string why = insertErrorText(error);
    report(formatted(wxString::Format("init_module error inserting '%s': %d %s. Your kernel probably was not "
                                      "compiled with dynamic module loading functionality",
                                      wxString::FromUTF8(name), r, wxString::FromUTF8(why))));
    tried(name + ": the kernel refused it (" + why + ")");
    return false;
}

bool VhciDriverLoader::loadBoth(ModuleSource source)
{
    // The order matters: vhci-hcd uses symbols of usbip-core and would be refused without it. If
    // the first fails, the second is not tried; if only the second fails, the first is not
    // unloaded here.
    if (!loadModule(source, KernelModule::UsbipCore) || !loadModule(source, KernelModule::VhciHcd))
        return false;
    if (kernel_.driverPresent())
        return true;
    tried(kernel_.moduleFileName(source, KernelModule::UsbipCore) + " and " +
          kernel_.moduleFileName(source, KernelModule::VhciHcd) + " loaded, still no vhci_hcd driver");
    return false;
}

bool VhciDriverLoader::preloadDriver()
{
    // loadModule can also be called on its own and adds notes, so old ones must go before a new
    // summary starts.
    tried_.clear();
    reason_.clear();
    if (kernel_.driverPresent())
        return true;
    tried("no vhci_hcd driver loaded");
    const int loader = kernel_.runModuleLoader();
    // The driver's presence decides, not the loader's status; that status is used only for the
    // failure text.
    if (kernel_.driverPresent())
        return true;
    tried(moduleLoaderText(loader));
    bool ok = false;
    for (ModuleSource source : {ModuleSource::WorkingDirectory, ModuleSource::SystemDirectory}) {
        const bool core = kernel_.moduleFileExists(source, KernelModule::UsbipCore);
        const bool vhci = kernel_.moduleFileExists(source, KernelModule::VhciHcd);
        if (core && vhci) {
            ok = loadBoth(source);
            // The first place holding both files is final: if loading from the working directory
            // fails, the system directory is not tried. A place with just one of the files is
            // passed over, so the two modules are not mixed from different places.
            break;
        }
        if (!core)
            tried(kernel_.moduleFileName(source, KernelModule::UsbipCore) + " not found");
        if (!vhci)
            tried(kernel_.moduleFileName(source, KernelModule::VhciHcd) + " not found");
    }
    // A typical result is: no vhci_hcd driver loaded; "modprobe vhci-hcd" exited with status 1;
    // then a note for each missing file.
    if (!ok)
        reason_ = joined(tried_);
    return ok;
}
