#pragma once
// A part's thread-event handlers with their ids, bound on (and unbound from)
// the application object in the table's order. Main thread only.

#include <initializer_list>
#include <vector>
#include <wx/event.h>

template <class Part> class HandlerTable {
public:
    struct Entry {
        int id;
        void (Part::*method)(wxThreadEvent&);
    };

    HandlerTable(std::initializer_list<Entry> entries) : entries_(entries) {}

    void bind(wxEvtHandler& on, Part& part) const
    {
        for (const Entry& e : entries_)
            on.Bind(wxEVT_THREAD, e.method, &part, e.id);
    }

    void unbind(wxEvtHandler& on, Part& part) const
    {
        for (const Entry& e : entries_)
            on.Unbind(wxEVT_THREAD, e.method, &part, e.id);
    }

private:
    std::vector<Entry> entries_;
};
