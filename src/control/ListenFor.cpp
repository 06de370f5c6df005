/*
 * Creates the waiters and passes an answer from the main thread to the waiting thread through the
 * waiter's mutex, condition and answered flag.
 */
#include "control/ListenFor.h"

ListenFor::~ListenFor() = default;

ListenFor* ListenFor::forDevice(std::uint32_t address, std::uint16_t connectionId, std::int32_t kind)
{
    auto* waiter = new ListenFor;
    waiter->address = address;
    waiter->connectionId = connectionId;
    waiter->kind = kind;
    return waiter;
}

ListenFor* ListenFor::forReverseClients(const wxString& serverSerial)
{
    auto* waiter = new ListenFor;
    waiter->key = serverSerial;
    waiter->expectsList = true;
    return waiter;
}

bool ListenFor::answer(const wxString* refusal, const wxString* clients)
{
    std::lock_guard<std::mutex> lock(mutex);
    // The first answer stands: a state report after a refusal does not wipe the refusal text.
    if (answered)
        return false;
    if (refusal != nullptr)
        response = *refusal;
    if (clients != nullptr)
        clientList = *clients;
    // Set even when both texts are null; that is how plain success arrives.
    answered = true;
    // Notified under the lock: once the lock is released the waiting thread
    // may destroy the waiter.
    condition.notify_one();
    return true;
}

void ListenFor::wake()
{
    std::lock_guard<std::mutex> lock(mutex);
    condition.notify_all();
}
