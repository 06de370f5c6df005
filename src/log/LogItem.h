#pragma once
// One record kept by the memory log target: its level, text and a full copy
// of wxWidgets' wxLogRecordInfo (where it was logged, when, by which thread,
// and any extra data).
// A value class; any thread may copy it, each thread works on its own copy.

#include <cstdint>
#include <wx/log.h>
#include <wx/object.h>
#include <wx/string.h>

class LogItem : public wxObject {
public:
    LogItem() = default;
    LogItem(std::uint32_t itemLevel, const wxString& itemMessage, const wxLogRecordInfo& itemInfo)
        : level(itemLevel), message(itemMessage), info(itemInfo)
    {
    }
    LogItem(const LogItem&) = default;
    LogItem& operator=(const LogItem&) = default;
    ~LogItem() override;

    std::uint32_t level = 0; // wxWidgets log level
    wxString message;
    wxLogRecordInfo info;
};
