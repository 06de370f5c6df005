#pragma once
// Renames the server reached at a host and port (id 84).
// A value class copied into a thread event and out again by each handler;
// any thread may build one, each thread works on its own copy.

#include <cstdint>
#include <wx/object.h>
#include <wx/string.h>

class RenameServerByHostnamePortEvent : public wxObject {
public:
    RenameServerByHostnamePortEvent() = default;
    RenameServerByHostnamePortEvent(const RenameServerByHostnamePortEvent&) = default;
    RenameServerByHostnamePortEvent& operator=(const RenameServerByHostnamePortEvent&) = default;
    ~RenameServerByHostnamePortEvent() override;

    wxString hostname;
    std::int32_t port = 0;
    wxString newName;
};
