#pragma once
// A device node the kernel device monitor found behind a virtual port
// (ids 104, 112, 114, 117, 128, 131).
// A value class copied into a thread event and out again by each handler;
// any thread may build one, each thread works on its own copy.

#include <cstdint>
#include <wx/object.h>
#include <wx/string.h>

class OSDeviceAddedPayload : public wxObject {
public:
    OSDeviceAddedPayload() = default;
    OSDeviceAddedPayload(const OSDeviceAddedPayload&) = default;
    OSDeviceAddedPayload& operator=(const OSDeviceAddedPayload&) = default;
    ~OSDeviceAddedPayload() override;

    wxString deviceName;        // what names the device locally: tty path, video capability, sound sysfs path
    std::uint16_t vhciPort = 0; // 1-based vhci port; 0 = not found
};
