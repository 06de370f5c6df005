#include "app/ConsoleApplication.h"
#include "base/Globals.h"

#include <cstdlib>
#include <ctime>
#include <wx/app.h>
#include <wx/init.h>

int main(int argc, char** argv)
{
    wxSetAssertHandler(&onAssertFailure);
    // The zone is read before any thread, so the threads' localtime_r only reads it.
    tzset();
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    detectPlatformPaths();
    wxApp::SetInitializerFunction(&createApplication);
    wxEntry(argc, argv);
    return exitCode;
}
