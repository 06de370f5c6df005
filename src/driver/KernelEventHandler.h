#pragma once
// Receives the kernel object events that the device monitor accepted (sent
// by the kernel itself), one event text at a time. Called on the monitor
// thread only.

#include <string_view>

class KernelEventHandler {
public:
    virtual ~KernelEventHandler() = default;

    // The event's first string ("add@/devices/..."), complete and without
    // its zero byte.
    virtual void handleKernelEvent(std::string_view eventText) = 0;
};
