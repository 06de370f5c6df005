#include "app/Controller.h"

#include "driver/KernelDeviceMonitor.h"

#include <system_error>

Controller::Controller()
{
    resetMonitoring();
    try {
        monitorThread_ = std::thread(&linuxMonitoringThreadRoutine);
    } catch (const std::system_error&) {
        // A monitor that cannot start is not fatal; there is simply nothing to join.
    }
}

Controller::~Controller()
{
    stopMonitoring();
    if (monitorThread_.joinable())
        monitorThread_.join();
}
