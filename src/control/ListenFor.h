#pragma once
// One waiter: a control request that waits for a later event from a server
// (the device in use by this client, the device free, or a server's list of
// reverse clients). Created and destroyed by the request thread that waits on
// it (IPCServer::processRequest); while it is in the server's waiter list the
// main-thread handlers answer it through answer(), under its own mutex.

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include <wx/object.h>
#include <wx/string.h>

class ListenFor : public wxObject {
public:
    static constexpr std::int32_t KIND_IN_USE = 0; // use: the device in use by this client
    static constexpr std::int32_t KIND_FREE = 1;   // stop using: the device free

    ListenFor() = default;
    ListenFor(const ListenFor&) = delete;
    ListenFor& operator=(const ListenFor&) = delete;
    ~ListenFor() override;

    // Device waiter for the device at address on connectionId.
    static ListenFor* forDevice(std::uint32_t address, std::uint16_t connectionId, std::int32_t kind);
    // Reverse-client waiter for the server with this serial.
    static ListenFor* forReverseClients(const wxString& serverSerial);

    // Sets the answer once: the first call stores the texts given (either may
    // be null), marks the waiter answered and wakes the waiting thread; later
    // calls change nothing. Returns whether this call answered it.
    bool answer(const wxString* refusal, const wxString* clients);

    // Wakes the waiting thread without answering (used when the channel stops).
    void wake();

    // Fields fixed at creation; read by the handlers under the waiter list's lock.
    std::uint32_t address = 0;
    std::uint16_t connectionId = 0;
    wxString key; // server serial of a reverse-client waiter, else empty
    std::int32_t kind = KIND_IN_USE;
    bool expectsList = false; // the answer is clientList

    // Guarded by mutex.
    wxString clientList;
    wxString response; // refusal text from a bind answer
    bool answered = false;
    std::mutex mutex;
    std::condition_variable condition;
};
