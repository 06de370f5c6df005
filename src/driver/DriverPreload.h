#pragma once
// Makes sure the kernel's virtual host controller driver is present before
// the bridge can attach anything: looks for it, asks the module loader, and
// as a last resort inserts the module files itself. Main thread, start-up.

#include <string>

// True when "/sys/bus/platform/drivers" holds a "vhci_hcd*" directory at the end.
bool preloadDriver();
// Inserts one module file with init_module; messages are printed and logged.
bool loadModule(const std::string& fileName);
// True when the drivers directory holds a directory whose name starts with "vhci_hcd".
bool driverDirectoryPresent(const std::string& driversDir = "/sys/bus/platform/drivers");
