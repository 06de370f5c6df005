#pragma once
// A thread event that keeps something alive until the event is deleted,
// handled or not: a slot of an EventBudget, or a socket that nobody took.
// Copies (Clone) share the attachment; it goes with the last of them.
// Built on any thread and queued like any other thread event.

#include <memory>
#include <wx/event.h>

// What an event carries along; its destructor is the release.
class EventAttachment {
public:
    virtual ~EventAttachment() = default;
};

class AttachedThreadEvent : public wxThreadEvent {
public:
    AttachedThreadEvent(int id, std::shared_ptr<EventAttachment> attachment);
    wxEvent* Clone() const override { return new AttachedThreadEvent(*this); }

    // The attachment when it is a T, else nullptr.
    template <class T> T* attachment() const { return dynamic_cast<T*>(attachment_.get()); }

private:
    std::shared_ptr<EventAttachment> attachment_;
};

// A socket handed over with an event: closed when the event goes without a
// handler having taken it.
class EventSocket : public EventAttachment {
public:
    explicit EventSocket(int fd) : fd_(fd) {}
    ~EventSocket() override;
    EventSocket(const EventSocket&) = delete;
    EventSocket& operator=(const EventSocket&) = delete;

    // The socket, now the caller's; -1 once taken.
    int take();

private:
    int fd_;
};
