#pragma once
// The first start-up steps, which talk to an instance that may already run:
// control mode sends its one request and prints the answer; any other start
// asks whether an instance answers. Both set exitCode where the start ends.
// Main thread, during start-up only.

#include <wx/string.h>

class RunningInstance {
public:
    // True when there was a request ("-t"): it has been answered, or the
    // failure printed, and start-up ends.
    static bool answerControlRequest(const wxString& controlRequest);
    // True when another instance answered: start-up ends (the caller is told
    // how to reach it).
    static bool anotherInstanceAnswers(bool daemonMode, const wxString& invocationName);
};
