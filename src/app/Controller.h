#pragma once
// Base of the user-interface controller. Creating it starts the kernel
// device monitor thread; destroying it stops and joins that thread.
// Created, used and destroyed on the main thread.

#include "base/WakeSignal.h"
#include "base/WorkerThread.h"

#include <atomic>
#include <wx/event.h>

class Controller : public wxEvtHandler {
public:
    Controller();
    ~Controller() override;
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    virtual void onStartupComplete() = 0;
    virtual void unbindEvents() = 0;

private:
    // The monitor thread's stop; both outlive the thread, joined in the destructor.
    std::atomic<bool> monitorStop_{false};
    WakeSignal monitorWake_;
    WorkerThread monitorThread_;
};
