#pragma once
// Queues a thread event on the application object after a delay, without
// blocking the caller: the one-shot delayed uses of the auto-use rules and the
// delayed power-on of a port cycle. Nothing cancels a pending post, but a
// poster that has been closed (the application is going) posts nothing more.
// Implemented by ThreadDelayedEventPoster; tests give their own to record the
// delays instead of waiting them out. Called on the main thread.

#include <chrono>
#include <memory>
#include <wx/event.h>

class DelayedEventPoster {
public:
    virtual ~DelayedEventPoster() = default;

    // Takes ownership of event and queues it once delay has passed (at once for
    // a delay of 0 or less); the event is dropped when the poster closes first.
    virtual void postAfter(std::chrono::milliseconds delay, std::unique_ptr<wxThreadEvent> event) = 0;
};
