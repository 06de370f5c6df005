#pragma once
// The switches of the lookup services: automatic finding (both multicast
// services) and the two reverse listeners. Each flips its setting and tells
// the services whether to stop (1) or start (0). Main thread only.

#include <wx/event.h>

class Application;

class LookupSwitches {
public:
    explicit LookupSwitches(Application& app);

    void handleToggleAutoFind(wxThreadEvent& event);         // EVENT_TOGGLE_AUTO_FIND
    void handleAutoFindOff(wxThreadEvent& event);            // EVENT_AUTO_FIND_OFF
    void handleToggleReverseLookup(wxThreadEvent& event);    // EVENT_TOGGLE_REVERSE_LOOKUP
    void handleToggleSSLReverseLookup(wxThreadEvent& event); // EVENT_TOGGLE_SSL_REVERSE_LOOKUP

    // Binds (unbinds) this part's handlers on the application object.
    void bindHandlers(wxEvtHandler& on);
    void unbindHandlers(wxEvtHandler& on);

private:
    Application& app_;
};
