#pragma once
// Turns one kernel object event into the report of a device node that
// appeared behind the virtual host controller: a CDC ACM serial port
// ("ttyACM"), a video capture node ("video4linux") or a sound capture PCM
// node. Only "add@" events whose path runs under "vhci_hcd." (a controller
// with an instance suffix, kernel 4.13 and later) count. The status files
// are read through the VhciKernel and video nodes are queried through the
// VideoDeviceProbe given at construction; nothing else is touched, so the
// classification runs the same over test files and answers.
// Used on the monitor thread; holds only the two references.

#include "driver/VhciKernel.h"
#include "driver/VideoDeviceProbe.h"
#include "events/OSDeviceAddedPayload.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// An event to queue for a device node: EVENT_OS_TTY_DEVICE_ADDED,
// EVENT_OS_VIDEO_DEVICE_ADDED or EVENT_OS_AUDIO_CAPTURE_DEVICE_ADDED.
struct OsDeviceReport {
    int eventId = 0;
    OSDeviceAddedPayload payload;
};

class KernelEventClassifier {
public:
    KernelEventClassifier(VhciKernel& kernel, VideoDeviceProbe& video) : kernel_(kernel), video_(video) {}

    // The report for an event text ("add@/devices/platform/vhci_hcd.0/usb1/
    // 1-1/1-1:1.0/tty/ttyACM0"), or nothing when the event is none of the
    // three kinds.
    std::optional<OsDeviceReport> classify(std::string_view eventText) const;

    // The virtual port of the device an event path names, counted from 1,
    // or 0 when it is not found: the 4th "/" piece of the path is the
    // controller ("vhci_hcd.0"), the 6th the device's bus id on it ("1-1"),
    // and the port is the 2nd column of the status line whose last column
    // is that bus id.
    static std::uint8_t getVhciPortForDevice(VhciKernel& kernel, std::string_view eventText);

    // The event text of a received datagram: its first zero-terminated
    // string. False when no zero byte ends it within the received bytes (a
    // truncated datagram), so no partial path is taken for a whole one.
    static bool eventText(std::span<const std::uint8_t> datagram, std::string& text);

private:
    std::optional<OsDeviceReport> videoReport(std::string_view eventText) const;
    OsDeviceReport report(int eventId, const wxString& deviceName, std::string_view eventText) const;

    VhciKernel& kernel_;
    VideoDeviceProbe& video_;
};
