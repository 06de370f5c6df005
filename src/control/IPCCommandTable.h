#pragma once
// The control API's command set: a table from command word to the handler
// that runs it and returns its answer. The dispatcher's commands fill it in;
// a word that is not in the table is an unknown request.
// Filled and used on the main thread only.

#include <functional>
#include <utility>
#include <vector>

#include <wx/string.h>

class IPCRequestLine;
class IPCServer;
class SyncClass;

// What a command handler is given for one request.
struct IPCCommandContext {
    IPCServer& server;
    SyncClass& sync; // the waiting request; a handler that registers a
                     // waiter stores it here as the listener
    const IPCRequestLine& line;
    bool privileged; // the request came from a trusted peer
};

using IPCCommandHandler = std::function<wxString(IPCCommandContext&)>;

class IPCCommandTable {
public:
    // Adds the command, or replaces the handler of a word already present.
    // The word is compared after upper-casing, as requests are.
    void add(const wxString& word, IPCCommandHandler handler);
    // The handler of the word, or null when the word is not a command.
    const IPCCommandHandler* find(const wxString& word) const;
    std::size_t size() const { return entries_.size(); }

private:
    std::vector<std::pair<wxString, IPCCommandHandler>> entries_;
};
