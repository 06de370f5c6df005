/*
 * Ties a resource to the life of an event: take() leaves -1 behind, so the destructor closes only
 * a socket that was not taken.
 */
#include "events/AttachedThreadEvent.h"

#include <unistd.h>
#include <utility>

AttachedThreadEvent::AttachedThreadEvent(int id, std::shared_ptr<EventAttachment> attachment)
    : wxThreadEvent(wxEVT_THREAD, id), attachment_(std::move(attachment))
{
}

EventSocket::~EventSocket()
{
    if (fd_ >= 0)
        ::close(fd_);
}

int EventSocket::take()
{
    return std::exchange(fd_, -1);
}
