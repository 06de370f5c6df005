#pragma once
// The process's application object: wxWidgets' console application and the
// program's LocalApplication at once. Made by createApplication inside
// wxEntry; lives on the main thread.

#include "app/LocalApplication.h"

#include <wx/app.h>

class ConsoleApplication : public wxAppConsole, public LocalApplication {
public:
    ConsoleApplication();
    // The process is ending: the process's delayed poster posts no more, so
    // no delay thread wakes into the event and log machinery going away.
    ~ConsoleApplication() override;

    bool OnInit() override;
    void OnInitCmdLine(wxCmdLineParser& parser) override;
    bool OnCmdLineParsed(wxCmdLineParser& parser) override;
    // A command line that does not parse prints the usage as before, and the
    // process then ends with status 2, so a script does not take the typing
    // error for a start that worked.
    bool OnCmdLineError(wxCmdLineParser& parser) override;
    // Handles the queued events, then writes the lines other threads logged
    // meanwhile. wxWidgets holds those lines for the main loop's idle pass,
    // and a loop that finds events queued handles them and waits again
    // without one, so lines whose wake-up fell together with an event's (or
    // came before the loop ran) would wait for some later, unrelated event.
    void ProcessPendingEvents() override;
};

// The application factory wxWidgets calls inside wxEntry.
wxAppConsole* createApplication();
// The assertion handler: one "assert:" line to the system log and standard error.
void onAssertFailure(const wxString& file, int line, const wxString& func, const wxString& cond, const wxString& msg);
