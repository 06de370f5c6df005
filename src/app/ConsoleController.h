#pragma once
// The console program's controller: user messages go to the log at message
// level, questions are answered yes. Main thread only.

#include "app/Controller.h"

class ConsoleController : public Controller {
public:
    ConsoleController();
    ~ConsoleController() override;

    void onStartupComplete() override;
    void unbindEvents() override;

    void handleDisplaySingleMessageBox(wxThreadEvent& event);
    void handleDisplayCoalescableMessageBox(wxThreadEvent& event);

private:
    void logMessageBox(wxThreadEvent& event);
    bool bound_ = false;
};
