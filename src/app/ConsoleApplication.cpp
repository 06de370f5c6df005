#include "app/ConsoleApplication.h"

#include "app/SigtermWatcher.h"
#include "base/Globals.h"
#include "events/ThreadDelayedEventPoster.h"

#include <wx/log.h>

#include <csignal>
#include <cstdio>
#include <syslog.h>

ConsoleApplication::ConsoleApplication() : LocalApplication(this) {}

ConsoleApplication::~ConsoleApplication()
{
    ThreadDelayedEventPoster::process().close();
}

bool ConsoleApplication::OnInit()
{
    if (argc > 0)
        setInvocationName(argv[0]);
    // Parses the command line through OnInitCmdLine / OnCmdLineParsed; "-h"
    // or a bad command line prints the usage and ends start-up.
    if (!wxAppConsole::OnInit())
        return false;
    if (OnInitImpl())
        return true;
    // Start-up ended early: nothing may outlive the application object.
    endFailedStartup();
    return false;
}

void ConsoleApplication::OnInitCmdLine(wxCmdLineParser& parser)
{
    OnInitCmdLineImpl(parser);
}

bool ConsoleApplication::OnCmdLineParsed(wxCmdLineParser& parser)
{
    return OnCmdLineParsedImpl(parser);
}

bool ConsoleApplication::OnCmdLineError(wxCmdLineParser& parser)
{
    exitCode = LocalApplication::kBadCommandLine;
    return wxAppConsole::OnCmdLineError(parser);
}

void ConsoleApplication::ProcessPendingEvents()
{
    wxAppConsole::ProcessPendingEvents();
    wxLog::FlushActive();
}

wxAppConsole* createApplication()
{
    auto* app = new ConsoleApplication();
    std::signal(SIGPIPE, SIG_IGN);
    SigtermWatcher::instance().install();
    return app;
}

void onAssertFailure(const wxString& file, int line, const wxString& func, const wxString& cond, const wxString& msg)
{
    wxString text = wxString::Format("assert:%s,%d,%s,%s,%s", file, line, func, cond, msg);
    const wxScopedCharBuffer utf8 = text.utf8_str();
    // Written as data, never as a format.
    syslog(LOG_ERR, "%s", utf8.data());
    std::fprintf(stderr, "%s\n", utf8.data());
}
