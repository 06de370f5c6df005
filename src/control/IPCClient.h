#pragma once
// The client side of the control channel: one request to the running instance
// over its control socket. Used by control mode ("-t") and by start-up's check
// for a running instance. Blocking; call it from any thread.

#include <wx/string.h>

#include "control/IPCEndpoints.h"

// Connects to "%s/socket" in socketDirectory, sends the UTF-8 request ended
// by 0x04, and takes everything until EOF as the answer. True with
// the answer (possibly empty); false with the reason in error. A socket served
// by a process of any uid but 0 and this process's own gets no request: false,
// with an error naming the uid found. No time-out of
// its own: the running instance answers or closes.
bool sendIpcRequest(const wxString& request, wxString& answer, wxString& error,
                    const wxString& socketDirectory = IPCEndpoints::DEFAULT_SOCKET_DIRECTORY);
