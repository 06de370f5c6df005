#pragma once
// Start-up's check that the kernel's virtual host controller driver is
// present, loading it when it is not, through the real kernel interface.
// Messages of the module loading go to the console and the log.
// Main thread, start-up.

#include <string>

// True when the driver is present at the end; otherwise reason says what
// was tried and why none of it gave the driver.
bool preloadDriver(std::string& reason);
