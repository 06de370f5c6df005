#pragma once
// The video capture query on Linux: VIDIOC_ENUM_FMT (index 0, video capture
// buffers) and VIDIOC_QUERYCAP on the device node.
// Holds no state; callable from any thread.

#include "driver/VideoDeviceProbe.h"

class LinuxVideoDeviceProbe : public VideoDeviceProbe {
public:
    bool probeCapture(const std::string& path, std::string& card, std::string& busInfo) override;
};
