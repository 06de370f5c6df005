#pragma once
// The manual server list "/Settings/ManualHubs": one text of entries
// separated by single commas. An entry is a server address (host, a colon
// and the decimal port after the last colon; an IPv6 host in square
// brackets) or a SkyReach address, which belongs to the SkyReach lookup.
// Pure functions; any thread.

#include <cstdint>
#include <vector>
#include <wx/string.h>

class ManualHubList {
public:
    struct Server {
        wxString host; // as stored, brackets included
        int port = 0;
    };

    // Splits at every comma; empty elements stay as empty entries.
    static std::vector<wxString> split(const wxString& list);
    static wxString join(const std::vector<wxString>& entries);
    // A server address entry: false for a SkyReach address, an entry
    // without a colon, or one whose port (after the final colon) is not all
    // digits.
    static bool parseServer(const wxString& entry, Server& out);
    // The entry stored for a server: host, ":" and port, in lower case.
    static wxString entryFor(const wxString& host, int port);
    // True when one comma-separated element, read as a whole decimal
    // number, equals number; non-numeric elements are skipped.
    static bool isNumberInList(long number, const wxString& list);
    // A whole decimal number (digits only, within int); false otherwise.
    static bool parseWholeNumber(const wxString& text, long& out);

    // The list with entry appended ("entry" for an empty list); unchanged
    // (and false) when the entry is already listed.
    static bool add(wxString& list, const wxString& entry);
    // Every element equal to entry removed, then empty elements dropped;
    // unchanged (and false) when no element equals entry.
    static bool remove(wxString& list, const wxString& entry);
};
