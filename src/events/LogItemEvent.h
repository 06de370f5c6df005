#pragma once
// One log record of the memory log target (id 39).
// A value class copied into a thread event and out again by each handler;
// any thread may build one, each thread works on its own copy.

#include <cstdint>
#include <wx/log.h>
#include <wx/object.h>
#include <wx/string.h>

class LogItemEvent : public wxObject {
public:
    LogItemEvent() = default;
    LogItemEvent(const LogItemEvent&) = default;
    LogItemEvent& operator=(const LogItemEvent&) = default;
    ~LogItemEvent() override;

    std::uint32_t level = 0; // wxWidgets log level
    wxString message;
    wxLogRecordInfo info; // a full copy of the record's information
};
