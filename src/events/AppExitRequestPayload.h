#pragma once
// Asks the application to stop (id 29).
// A value class copied into a thread event and out again by each handler;
// any thread may build one, each thread works on its own copy.

#include <cstdint>
#include <wx/object.h>
#include <wx/string.h>

class AppExitRequestPayload : public wxObject {
public:
    AppExitRequestPayload() = default;
    AppExitRequestPayload(const AppExitRequestPayload&) = default;
    AppExitRequestPayload& operator=(const AppExitRequestPayload&) = default;
    ~AppExitRequestPayload() override;

    explicit AppExitRequestPayload(bool confirm) : confirmIfInUse(confirm) {}

    bool confirmIfInUse = false; // ask before quitting while devices are in use
};
