#pragma once
// Where the control channel lives: the request and response pipes and the
// directory of the control socket. A plain value; copy it freely.

#include <wx/string.h>

struct IPCEndpoints {
    static constexpr const char* DEFAULT_REQUEST_PIPE = "/tmp/bcclient";
    static constexpr const char* DEFAULT_RESPONSE_PIPE = "/tmp/bcclient_response";
    static constexpr const char* DEFAULT_SOCKET_DIRECTORY = "/tmp/bcclient_ipc";

    wxString requestPipe = DEFAULT_REQUEST_PIPE;
    wxString responsePipe = DEFAULT_RESPONSE_PIPE;
    wxString socketDirectory = DEFAULT_SOCKET_DIRECTORY;

    // The pipe paths that start-up chose for this platform (ipcRequestPath and
    // ipcResponsePath), or the defaults while they are unset; the socket
    // directory is the same on every platform.
    static IPCEndpoints fromProcessGlobals();

    // "%s/socket" in the socket directory.
    wxString socketPath() const;
};
