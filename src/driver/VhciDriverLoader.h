#pragma once
// Makes sure the kernel's vhci_hcd driver is present, through a VhciKernel:
// present already; else after the system's module loader; else by loading
// "usbip-core.ko" and then "vhci-hcd.ko" from the working directory, or
// from the fixed module place when the working directory lacks either.
// A module file is loaded only when it is a regular file owned by root that
// neither group nor others may write (anyone could plant one in a directory
// they can write); it is loaded from the descriptor that was checked.
// Every failure text of a module load goes to the output (the console, as
// control answers are printed) and to the log at error level; a failed
// preload leaves a summary of what was tried in failureReason().
// Used on the main thread at start-up; holds references only.

#include "driver/VhciKernel.h"

#include <functional>
#include <string>
#include <vector>

class VhciDriverLoader {
public:
    using Output = std::function<void(const std::string&)>;

    // kernel and output must outlive the loader.
    VhciDriverLoader(VhciKernel& kernel, Output output);

    // True when the driver directory holds a "vhci_hcd*" entry at the end.
    bool preloadDriver();
    // What the last failed preloadDriver tried and why each step did not
    // give the driver, in one line; empty after a success.
    const std::string& failureReason() const { return reason_; }
    // Checks one module file and loads it; true on success.
    bool loadModule(ModuleSource source, KernelModule module);

    // The reason text for a module insertion's error number.
    static std::string insertErrorText(int error);
    // Why a module file may not be loaded; empty when it may.
    static std::string refusalText(const ModuleFileInfo& info);
    // The module loader's wait status in words.
    static std::string moduleLoaderText(int waitStatus);

private:
    bool loadBoth(ModuleSource source);
    bool loadOpened(int handle, const std::string& name);
    void report(const std::string& text);
    // One step of the failure summary.
    void tried(const std::string& text);

    VhciKernel& kernel_;
    Output output_;
    std::vector<std::string> tried_;
    std::string reason_;
};
