#pragma once
// Counts the wxWidgets assertions that fail while it lives, instead of
// letting the default handler report them; restores the previous handler on
// destruction. For the main thread; one capture at a time.

#include <cstddef>
#include <wx/debug.h>
#include <wx/string.h>

class AssertCapture {
public:
    AssertCapture();
    ~AssertCapture();
    AssertCapture(const AssertCapture&) = delete;
    AssertCapture& operator=(const AssertCapture&) = delete;

    std::size_t count() const { return count_; }
    // The message of the last failed assertion; empty when none failed.
    const wxString& lastMessage() const { return lastMessage_; }

private:
    static void onAssert(const wxString& file, int line, const wxString& func, const wxString& cond,
                         const wxString& msg);

    wxAssertHandler_t previous_;
    std::size_t count_ = 0;
    wxString lastMessage_;
};
