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
    // Every port is taken (as opposed to -1, a status file that could not be read).
    static constexpr int kNoFreePort = -2;

    // The first free port for a Linux attach speed, kNoFreePort or -1.
    // reportNoFreePort false leaves out the log line of a full controller
    // (the caller has told of it for this device already).
    static int findFreePort(VhciKernel& kernel, VhciLayout layout, std::uint32_t attachSpeed,
                            bool reportNoFreePort = true);

private:
    static int findInControllers(VhciKernel& kernel, std::uint32_t attachSpeed, bool reportNoFreePort);
    static int findInSingleFile(VhciKernel& kernel);
};
