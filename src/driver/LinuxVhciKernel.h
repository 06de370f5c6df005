#pragma once
// The kernel interface on Linux: the published sysfs files of vhci_hcd under
// "/sys/devices/platform", its driver directory under
// "/sys/bus/platform/drivers", "modprobe vhci-hcd" and the finit_module
// system call for "usbip-core.ko" and "vhci-hcd.ko" (looked for in the
// current directory, then "/system/lib/modules/"), and the usbcore "usbfs_snoop"
// parameter. The roots of these places are construction parameters with
// the system's values as defaults, so that the file handling can be run
// over a directory tree of a test's own.
// Holds no state after construction; callable from any thread.

#include "driver/VhciKernel.h"

#include <string>

class LinuxVhciKernel : public VhciKernel {
public:
    struct Paths {
        std::string platformDevices = "/sys/devices/platform";
        std::string platformDrivers = "/sys/bus/platform/drivers";
        // Prefix of the module files in the working directory: none, so the
        // relative names are opened.
        std::string workingDirectoryModules;
        std::string systemModules = "/system/lib/modules/";
        std::string usbfsSnoop = "/sys/module/usbcore/parameters/usbfs_snoop";
    };

    LinuxVhciKernel() = default;
    explicit LinuxVhciKernel(Paths paths) : paths_(std::move(paths)) {}

    bool kernelRelease(std::string& release, int& error) override;
    VhciFileResult readStatus(VhciLayout layout, unsigned index, std::string& text) override;
    VhciFileResult readControllerStatus(std::string_view controllerName, std::string& text) override;
    VhciFileResult writeAttach(VhciLayout layout, std::string_view line) override;
    VhciFileResult writeDetach(VhciLayout layout, std::string_view line) override;
    bool driverPresent() override;
    bool controllerAccessible(VhciLayout layout) override;
    int runModuleLoader() override;
    bool moduleFileExists(ModuleSource source, KernelModule module) override;
    std::string moduleFileName(ModuleSource source, KernelModule module) override;
    // The handle is the file's descriptor.
    int openModuleFile(ModuleSource source, KernelModule module, ModuleFileInfo& info, int& error) override;
    int loadModuleFile(int handle, int& error) override;
    void closeModuleFile(int handle) override;
    bool setUsbfsSnoop(bool enabled, std::string_view sessionTag, int& error) override;
    EventSocketResult openEventSocket() override;

    // The shell command of the debug switch: a marker line with the session
    // tag and the value for the system log, then Y or N into the snoop
    // parameter. The tag travels inside single quotes, so no text of it
    // can become shell syntax.
    static std::string debugSwitchCommand(bool enabled, std::string_view sessionTag, std::string_view snoopPath);

private:
    std::string controllerDirectory(VhciLayout layout) const;
    Paths paths_;
};
