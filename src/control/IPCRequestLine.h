#pragma once
// One control request split into its command word and arguments: the text is
// trimmed at both ends and split at commas; the first field, trimmed and
// upper-cased, is the command word, the next three fields are the arguments
// exactly as they stand. A value; built and read on the main thread.

#include <cstddef>
#include <string_view>
#include <wx/string.h>

class IPCRequestLine {
public:
    explicit IPCRequestLine(const wxString& received);

    // The request text of received bytes: UTF-8, ending at the first zero
    // byte; bytes that are not UTF-8 give the empty text.
    static wxString decode(std::string_view bytes);

    const wxString& received() const { return received_; }
    const wxString& trimmed() const { return trimmed_; }
    const wxString& word() const { return word_; }
    const wxString& a1() const { return a1_; }
    const wxString& a2() const { return a2_; }
    const wxString& a3() const { return a3_; }
    std::size_t fieldCount() const { return fieldCount_; }
    bool hasSecondArgument() const { return fieldCount_ >= 3; }

    // The trimmed request's tail past its first comma; empty without a comma.
    wxString restAfterFirstComma() const;

    // True for the commands that change what this process runs, reads or
    // stores for others: raw settings access, posting any event, deleting the
    // settings or the log, stopping the process, and custom events that store
    // or remove a client hook. Only a trusted peer may run them.
    bool needsPrivilege() const;

private:
    wxString received_;
    wxString trimmed_;
    wxString word_;
    wxString a1_;
    wxString a2_;
    wxString a3_;
    std::size_t fieldCount_ = 0;
};
