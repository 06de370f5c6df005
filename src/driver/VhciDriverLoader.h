#pragma once
// Makes sure the kernel's vhci_hcd driver is present, through a VhciKernel:
// present already; else after the system's module loader; else by inserting
// "usbip-core.ko" and then "vhci-hcd.ko" from the working directory, or
// from the fixed module place when the working directory lacks either.
// Every failure text of a module insertion goes to the output (the console,
// as control answers are printed) and to the log at error level.
// Used on the main thread at start-up; holds references only.

#include "driver/VhciKernel.h"

#include <functional>
#include <string>

class VhciDriverLoader {
public:
    using Output = std::function<void(const std::string&)>;

    // kernel and output must outlive the loader.
    VhciDriverLoader(VhciKernel& kernel, Output output);

    // True when the driver directory holds a "vhci_hcd*" entry at the end.
    bool preloadDriver();
    // Reads one module file whole and inserts it; true on success.
    bool loadModule(ModuleSource source, KernelModule module);

    // The reason text for an init_module error number.
    static std::string insertErrorText(int error);

private:
    bool loadBoth(ModuleSource source);
    void report(const std::string& text);

    VhciKernel& kernel_;
    Output output_;
};
