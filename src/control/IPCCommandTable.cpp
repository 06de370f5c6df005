/*
 * Keeps the words upper-cased in a plain list that add and find search from the front.
 */
#include "control/IPCCommandTable.h"

void IPCCommandTable::add(const wxString& word, IPCCommandHandler handler)
{
    const wxString key = word.Upper();
    for (auto& entry : entries_) {
        if (entry.first == key) {
            entry.second = std::move(handler);
            return;
        }
    }
    entries_.emplace_back(key, std::move(handler));
}

const IPCCommandHandler* IPCCommandTable::find(const wxString& word) const
{
    for (const auto& entry : entries_) {
        // Compared exactly, so the caller upper-cases first: "stop" would not find "STOP".
        if (entry.first == word)
            return &entry.second;
    }
    return nullptr;
}
