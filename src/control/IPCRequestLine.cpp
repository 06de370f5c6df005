#include "control/IPCRequestLine.h"

#include <iterator>

#include <wx/tokenzr.h>

namespace {

const char* const PRIVILEGED_WORDS[] = {
    "CONFIG_WRITE_STRING",
    "CONFIG_WRITE_BOOL",
    "CONFIG_WRITE_INT",
    "CONFIG_READ_STRING",
    "EVT",
    "DELETE_CONFIG_ON_EXIT",
    "CLEAR LOG",
    // Stops the service for every user.
    "EXIT",
};

} // namespace

IPCRequestLine::IPCRequestLine(const wxString& received) : received_(received), trimmed_(received)
{
    trimmed_.Trim(true).Trim(false);
    wxStringTokenizer tokens(trimmed_, ",");
    wxString* const arguments[] = {&a1_, &a2_, &a3_};
    while (tokens.HasMoreTokens()) {
        const wxString field = tokens.GetNextToken();
        if (fieldCount_ == 0) {
            word_ = field;
            word_.Trim(true).Trim(false).MakeUpper();
        } else if (fieldCount_ <= std::size(arguments)) {
            *arguments[fieldCount_ - 1] = field;
        }
        ++fieldCount_;
    }
}

wxString IPCRequestLine::decode(std::string_view bytes)
{
    // A request ends at its first zero byte, as a C text would; what follows
    // never reaches the dispatcher (nor a settings key or a log line).
    const std::size_t zero = bytes.find('\0');
    if (zero != std::string_view::npos)
        bytes = bytes.substr(0, zero);
    wxString text = wxString::FromUTF8(bytes.data(), bytes.size());
    // The UTF-8 decoder takes an over-long form of a zero (e0 80 80, say)
    // as a zero character: the text ends there too.
    const std::size_t decodedZero = text.find(wxUniChar(0));
    if (decodedZero != wxString::npos)
        text.Truncate(decodedZero);
    return text;
}

wxString IPCRequestLine::restAfterFirstComma() const
{
    const int comma = trimmed_.Find(',');
    return comma == wxNOT_FOUND ? wxString() : trimmed_.Mid(static_cast<std::size_t>(comma) + 1);
}

bool IPCRequestLine::needsPrivilege() const
{
    for (const char* privileged : PRIVILEGED_WORDS) {
        if (word_ == privileged)
            return true;
    }
    // Custom event texts beginning "ONCLIENT" store or remove client hooks,
    // which later run as shell commands of this process.
    return word_ == "CUSTOM EVENT" && a2_.Upper().StartsWith("ONCLIENT");
}
