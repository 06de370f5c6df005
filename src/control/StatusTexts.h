#pragma once
// The texts of three control commands: "HELP" (the command list, with the
// action each toggle would take now), "LIST" (heading, the application's tree
// of servers and devices, the lookup switches and the service line) and
// "DEVICE INFO" (one device's record). A cheap view, made where it is needed;
// main thread (the dispatcher runs it while it handles a request).

#include <wx/string.h>

class Application;

class StatusTexts {
public:
    // application may be null (an empty table, settings at their defaults).
    StatusTexts(Application* application, bool serviceMode) : application_(application), serviceMode_(serviceMode) {}

    // The heading, the 31 command rows and two examples naming the program.
    wxString getHelpText();
    wxString getDeviceListText();
    // "ERROR: invalid address" when malformed or its host is unknown; "" when
    // no listed server has that device.
    wxString getDeviceInfoText(const wxString& deviceAddress);

    // Number of command rows in the HELP text.
    static std::size_t helpRowCount();

private:
    bool readBool(const wxString& key, bool defaultValue);
    bool autoFindDefault();

    Application* application_;
    const bool serviceMode_;
};
