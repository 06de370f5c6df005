#include "app/Controller.h"

#include "driver/KernelDeviceMonitor.h"

Controller::Controller()
{
    const int wakeFd = monitorWake_.fd();
    // A monitor that cannot start is not fatal; there is simply nothing to join.
    static_cast<void>(monitorThread_.start([this, wakeFd] { linuxMonitoringThreadRoutine(monitorStop_, wakeFd); }));
}

Controller::~Controller()
{
    monitorStop_.store(true);
    monitorWake_.raise();
    monitorThread_.join();
}
