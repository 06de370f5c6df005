#pragma once
// Asks a video device node whether it captures video, for the kernel device
// monitor. The Linux implementation opens the node and queries it; tests
// supply answers of their own. Called on the monitor thread only.

#include <string>

class VideoDeviceProbe {
public:
    virtual ~VideoDeviceProbe() = default;

    // Opens the node at path for reading and writing, asks for its first
    // video capture format and then for its capabilities, and closes it
    // again. True, with the driver's card name and bus information, when
    // both questions were answered; false when the node cannot be opened or
    // does not capture video (a metadata node, for example).
    virtual bool probeCapture(const std::string& path, std::string& card, std::string& busInfo) = 0;
};
