#include "app/CommandLine.h"

#include "base/Product.h"

void CommandLine::describe(wxCmdLineParser& parser)
{
    // Every entry takes a string value type, as the table has always been declared.
    static const wxCmdLineEntryDesc entries[] = {
        {wxCMD_LINE_SWITCH, "h", "help", "Display this help", wxCMD_LINE_VAL_STRING,
         wxCMD_LINE_OPTION_HELP | wxCMD_LINE_PARAM_MULTIPLE},
        {wxCMD_LINE_OPTION, "c", "config", "configuration file to use", wxCMD_LINE_VAL_STRING, 0},
        {wxCMD_LINE_SWITCH, "a", "admin", "administrator mode", wxCMD_LINE_VAL_STRING, 0},
        {wxCMD_LINE_OPTION, "t", "control", "Issue command to running client", wxCMD_LINE_VAL_STRING, 0},
        {wxCMD_LINE_SWITCH, "p", "preferipv6", "Prefer IPv6/IPv4 dual-stack", wxCMD_LINE_VAL_STRING, 0},
        {wxCMD_LINE_OPTION, "q", "language",
         "Set language [EN-US, ZH-CN, FR-FR, RU-RU, DE-DE, IT-IT, ES-AR, JP-JP, KO-KO, BG-BG]", wxCMD_LINE_VAL_STRING,
         0},
        {wxCMD_LINE_SWITCH, "e", "autofind-off", "Start with auto-find off", wxCMD_LINE_VAL_STRING, 0},
        {wxCMD_LINE_OPTION, "r", "redirect",
         "When used with "
         "argument t"
         ", redirect output to file instead of console",
         wxCMD_LINE_VAL_STRING, 0},
        {wxCMD_LINE_OPTION, "l", "log", "log file to write (\"OSEventLog\"=syslog)", wxCMD_LINE_VAL_STRING, 0},
        {wxCMD_LINE_SWITCH, "m", "", "", wxCMD_LINE_VAL_STRING, 0},
        {wxCMD_LINE_SWITCH, "n", "daemon", "run as a daemon", wxCMD_LINE_VAL_STRING, 0},
        {wxCMD_LINE_NONE, nullptr, nullptr, nullptr, wxCMD_LINE_VAL_NONE, 0},
    };
    parser.SetDesc(entries);
    parser.SetLogo(wxString::Format("%s %s, %s", kProductName, kProductVersion, kProductTagline));
    parser.SetSwitchChars("-");
}

CommandLineOptions CommandLine::read(const wxCmdLineParser& parser, bool android)
{
    CommandLineOptions o;
    wxString value;
    if (parser.Found("q", &value))
        o.languageOption = value.Upper();
    if (parser.Found("c", &value))
        o.configPath = value;
    else if (android)
        o.configPath = "/data/data/bcclient.ini";
    if (parser.Found("t", &value))
        o.controlRequest = value;
    if (parser.Found("r", &value))
        o.redirectPath = value;
    o.adminMode = parser.Found("a");
    o.preferIPv6 = parser.Found("p");
    o.autoFindOff = parser.Found("e");
    o.daemonMode = parser.Found("n");
    if (parser.Found("l", &value))
        o.logTargetName = value;
    o.traceDriverMessages = parser.Found("m");
    return o;
}
