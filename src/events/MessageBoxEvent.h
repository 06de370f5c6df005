#pragma once
// A text for the user (ids 27, 28); this console program logs it.
// A value class copied into a thread event and out again by each handler;
// any thread may build one, each thread works on its own copy.

#include <cstdint>
#include <wx/object.h>
#include <wx/string.h>

class MessageBoxEvent : public wxObject {
public:
    MessageBoxEvent() = default;
    MessageBoxEvent(const MessageBoxEvent&) = default;
    MessageBoxEvent& operator=(const MessageBoxEvent&) = default;
    ~MessageBoxEvent() override;

    MessageBoxEvent(const wxString& text, std::int32_t styleBits) : message(text), style(styleBits) {}

    wxString message;       // the text for the user
    std::int32_t style = 0; // message-box style bits (0x104 warning, 0x204 error, 0x804 information)
};
