#pragma once
// Reads of the control server's private texts, for tests. Any thread.

#include <wx/string.h>

#include "control/IPCServer.h"

class IPCServerInternals {
public:
    static wxString timeoutText(const IPCServer& server) { return server.timeoutText(); }
};
