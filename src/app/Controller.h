#pragma once
// Base of the user-interface controller. Creating it starts the kernel
// device monitor thread; destroying it stops and joins that thread.
// Created, used and destroyed on the main thread.

#include "driver/MonitorStop.h"

#include <thread>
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
    MonitorStop monitorStop_; // outlives the thread, joined in the destructor
    std::thread monitorThread_;
};
