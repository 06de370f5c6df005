#pragma once
// The command-line table and the values it yields. Used on the main thread
// during start-up only.

#include <wx/cmdline.h>
#include <wx/string.h>

struct CommandLineOptions {
    wxString configPath;
    bool adminMode = false;
    wxString controlRequest;
    bool preferIPv6 = false;
    wxString languageOption;  // upper-cased
    bool autoFindOff = false; // "-e"
    wxString redirectPath;
    wxString logTargetName = "OSEventLog";
    bool traceDriverMessages = false;
    bool daemonMode = false;
};

class CommandLine {
public:
    // Registers the option table, the logo and the switch characters.
    static void describe(wxCmdLineParser& parser);
    // Reads the parsed options one after another in a fixed order; android selects the
    // default settings path when "-c" is absent.
    static CommandLineOptions read(const wxCmdLineParser& parser, bool android);
};
