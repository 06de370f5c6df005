#include "app/Controller.h"

#include "driver/KernelDeviceMonitor.h"

#include <functional>
#include <system_error>

Controller::Controller()
{
    try {
        monitorThread_ = std::thread(&linuxMonitoringThreadRoutine, std::cref(monitorStop_), monitorWake_.fd());
    } catch (const std::system_error&) {
        // A monitor that cannot start is not fatal; there is simply nothing to join.
    }
}

Controller::~Controller()
{
    monitorStop_.store(true);
    monitorWake_.raise();
    if (monitorThread_.joinable())
        monitorThread_.join();
}
