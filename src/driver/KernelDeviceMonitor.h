#pragma once
// The kernel device monitor: a thread that watches kernel object events for
// devices appearing behind the virtual host controller. The thread handle
// and its stop flag are process-wide; the controller starts the thread when
// it is created and stops and joins it when it is destroyed (main thread).

#include <atomic>

// Set to end the monitor; the thread looks at it between 500 ms polls.
extern std::atomic<bool> monitorStopFlag;

// Body of the monitor thread; never touches the controller object.
void linuxMonitoringThreadRoutine();
