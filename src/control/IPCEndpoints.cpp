/*
 * Starts from the default paths and replaces each pipe path separately.
 */
#include "control/IPCEndpoints.h"

#include "base/Globals.h"

IPCEndpoints IPCEndpoints::fromProcessGlobals()
{
    IPCEndpoints endpoints;
    // An empty global keeps the default already set by the member initializer.
    if (ipcRequestPath[0] != '\0')
        endpoints.requestPipe = wxString::FromUTF8(ipcRequestPath);
    if (ipcResponsePath[0] != '\0')
        endpoints.responsePipe = wxString::FromUTF8(ipcResponsePath);
    return endpoints;
}

wxString IPCEndpoints::socketPath() const
{
    return wxString::Format("%s/socket", socketDirectory);
}
