/*
 * Edits and reads a comma-separated list of servers held as one text. Lookups and changes first
 * take the list apart with split(), and remove() puts it together again with join(), so matching
 * is by whole element. Nothing is kept between calls; add() and remove() change the caller's text
 * in place.
 */
#include "lookup/ManualHubList.h"

#include "lookup/SkyReachAddress.h"

#include <climits>
#include <wx/tokenzr.h>

std::vector<wxString> ManualHubList::split(const wxString& list)
{
    std::vector<wxString> entries;
    wxStringTokenizer tokens(list, ",", wxTOKEN_RET_EMPTY_ALL);
    while (tokens.HasMoreTokens())
        entries.push_back(tokens.GetNextToken());
    return entries;
}

wxString ManualHubList::join(const std::vector<wxString>& entries)
{
    wxString list;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i)
            list += ",";
        list += entries[i];
    }
    return list;
}

bool ManualHubList::parseWholeNumber(const wxString& text, long& out)
{
    // Ten characters at most keep the sum far inside long long; "2147483648" still gets through
    // the loop and is refused by the INT_MAX check.
    if (text.empty() || text.length() > 10)
        return false;
    long long value = 0;
    for (wxUniChar c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c.GetValue() - '0');
    }
    if (value > INT_MAX)
        return false;
    out = static_cast<long>(value);
    return true;
}

bool ManualHubList::parseServer(const wxString& entry, Server& out)
{
    if (isSkyReachAddress(entry.utf8_string()))
        return false;
    // Searching from the right keeps the colons of an IPv6 host out of the port: "[fe80::1]:7574"
    // gives "[fe80::1]" and 7574.
    const int colon = entry.Find(':', true);
    if (colon == wxNOT_FOUND)
        return false;
    long port = 0;
    if (!parseWholeNumber(entry.Mid(colon + 1), port))
        return false;
    out.host = entry.Left(colon);
    out.port = static_cast<int>(port);
    return true;
}

wxString ManualHubList::entryFor(const wxString& host, int port)
{
    // Lower case lets the exact comparisons in add() and remove() match a host typed in other
    // capitals.
    return wxString::Format("%s:%d", host, port).Lower();
}

bool ManualHubList::isNumberInList(long number, const wxString& list)
{
    for (const wxString& element : split(list)) {
        long value = 0;
        if (parseWholeNumber(element, value) && value == number)
            return true;
    }
    return false;
}

bool ManualHubList::add(wxString& list, const wxString& entry)
{
    for (const wxString& e : split(list))
        if (e == entry)
            return false;
    list = list.empty() ? entry : list + "," + entry;
    return true;
}

bool ManualHubList::remove(wxString& list, const wxString& entry)
{
    std::vector<wxString> kept;
    bool removed = false;
    for (const wxString& e : split(list)) {
        if (e == entry)
            removed = true;
        else if (!e.empty())
            kept.push_back(e);
    }
    if (!removed)
        return false;
    list = join(kept);
    return true;
}
