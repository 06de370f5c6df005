#pragma once
// A server's list of reverse clients (id 77).
// A value class copied into a thread event and out again by each handler;
// any thread may build one, each thread works on its own copy.

#include <cstdint>
#include <wx/object.h>
#include <wx/string.h>

class ListReverseClientsAckPayload : public wxObject {
public:
    ListReverseClientsAckPayload() = default;
    ListReverseClientsAckPayload(const ListReverseClientsAckPayload&) = default;
    ListReverseClientsAckPayload& operator=(const ListReverseClientsAckPayload&) = default;
    ~ListReverseClientsAckPayload() override;

    wxString serverSerial;
    wxString clients; // the list as the server sent it
};
