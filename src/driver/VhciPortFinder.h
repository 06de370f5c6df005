#pragma once
// Finds a free port of the virtual host controller for a device about to be
// attached, reading the status files through a VhciKernel. From kernel 4.13
// on the files are read in turn ("status", "status.1", ...) and the port
// must lie on the hub of the device's speed ("ss" for SuperSpeed, else
// "hs"); the older single file has no hubs. Failures are logged where they
// are found. Stateless; callable from any thread.

#include "driver/VhciKernel.h"

#include <cstdint>

class VhciPortFinder {
public:
    // The first free port for a Linux attach speed, or -1.
    static int findFreePort(VhciKernel& kernel, VhciLayout layout, std::uint32_t attachSpeed);

private:
    static int findInControllers(VhciKernel& kernel, std::uint32_t attachSpeed);
    static int findInSingleFile(VhciKernel& kernel);
};
