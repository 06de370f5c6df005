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
// its own: the running instance answers or closes. An answer the server gave
// before it closed on a request not yet sent (a busy server refusing the
// connection) is the answer.
bool sendIpcRequest(const wxString& request, wxString& answer, wxString& error,
                    const wxString& socketDirectory = IPCEndpoints::DEFAULT_SOCKET_DIRECTORY);

// As sendIpcRequest, for control mode: a connection that the server closed
// without taking the request and without a single answer byte is no answer
// but an error. An empty answer to a request it took stays an answer.
bool sendControlRequest(const wxString& request, wxString& answer, wxString& error,
                        const wxString& socketDirectory = IPCEndpoints::DEFAULT_SOCKET_DIRECTORY);
