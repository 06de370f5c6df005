#pragma once
// The text of a virtual host controller status file, parsed into one record
// per port. From kernel 4.13 on each line is "hub port sta spd dev sockfd
// local_busid" ("hs  0003 006 003 00010004 000017 3-4"); older kernels have
// one file without the hub column ("prt sta ..."). The first line holds the
// column heads. Lines that do not have the columns a search needs are
// skipped. A value object: parse on any thread, read-only afterwards.

#include "driver/VhciKernel.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum class VhciHub {
    None,  // the older format, which has no hub column
    High,  // "hs": low, full and high speed devices
    Super, // "ss": SuperSpeed devices
};

struct VhciPortStatus {
    VhciHub hub = VhciHub::None;
    unsigned port = 0;
    unsigned status = 0;
    // Filled for lines of the newer format that carry all seven columns.
    unsigned speed = 0;
    std::uint32_t deviceId = 0;
    unsigned socketFd = 0;
    std::string localBusId; // last column; "0-0" for a port without a device
};

class VhciStatusTable {
public:
    // Port states in the "sta" column.
    static constexpr unsigned kPortFree = 4;        // no device
    static constexpr unsigned kPortNotAssigned = 5; // attached, no address yet
    static constexpr unsigned kPortUsed = 6;        // attached and addressed

    static VhciStatusTable parse(std::string_view text, VhciLayout layout);

    const std::vector<VhciPortStatus>& ports() const { return ports_; }
    // The first free port on the wanted hub ("hs" or "ss"); in the older
    // format, which has no hubs, the first free port. -1 when there is none.
    int freePort(VhciHub wanted) const;
    // The port whose device has this local bus id ("3-4"), compared with the
    // whole column so that "3-1" does not match "3-11"; -1 when none has it.
    int portOfBusId(std::string_view busId) const;
    // "hs" or "ss" for a Linux device speed written to the attach file.
    static VhciHub hubForSpeed(std::uint32_t attachSpeed);

private:
    std::vector<VhciPortStatus> ports_;
};
