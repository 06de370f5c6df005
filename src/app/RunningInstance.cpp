#include "app/RunningInstance.h"

#include "app/LocalApplication.h"
#include "base/Globals.h"
#include "base/LogText.h"
#include "base/Product.h"
#include "base/ResponseOutputter.h"
#include "control/IPCClient.h"

#include <wx/log.h>

// Control mode: one request to the running instance, then the end.
bool RunningInstance::answerControlRequest(const wxString& controlRequest)
{
    if (controlRequest.empty())
        return false;
    wxString answer, error;
    if (sendControlRequest(controlRequest, answer, error)) {
        // An answer that did not reach the "-r" file is an error
        // whatever it says.
        if (!responseOutputter(answer))
            exitCode = 2;
        else if (answer.StartsWith("FAILED"))
            exitCode = 1;
        else if (answer.StartsWith("ERROR"))
            exitCode = 2;
    } else {
        responseOutputter(error);
        exitCode = 2;
    }
    return true;
}

// Single instance: any answer means another one runs.
bool RunningInstance::anotherInstanceAnswers(bool daemonMode, const wxString& invocationName)
{
    wxString answer, error;
    if (!sendIpcRequest("IS SERVICE", answer, error))
        return false;
    if (daemonMode) {
        wxLogError("An instance of %s service is already running!", kProductName);
    } else if (answer == "TRUE") {
        responseOutputter(wxString::Format(
            "%s is currently running as a service, run:\n\n%s -t \"HELP\"\n\non the command line for help.",
            kProductName, invocationName));
    } else {
        wxString ignored;
        sendIpcRequest("SHOW", ignored, error);
        // The other instance shows nothing here: say why this one ends.
        tellOnStandardError(wxString::Format("%s is already running; run %s -t \"HELP\" for help", kProductName,
                                             escapeLogText(invocationName)));
    }
    // This start did not happen: a script must not take it for one.
    exitCode = LocalApplication::kStartupFailed;
    return true;
}
