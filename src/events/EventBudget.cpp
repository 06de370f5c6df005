#include "events/EventBudget.h"

#include "events/AttachedThreadEvent.h"

#include <wx/log.h>

// Holds one slot of the budget for as long as its event lives.
class EventBudget::Slot : public EventAttachment {
public:
    explicit Slot(std::shared_ptr<EventBudget> budget) : budget_(std::move(budget)) {}
    ~Slot() override { budget_->giveBack(); }

private:
    std::shared_ptr<EventBudget> budget_;
};

std::shared_ptr<EventBudget> EventBudget::create(std::size_t limit, WhenFull whenFull)
{
    // newEvent calls shared_from_this, which needs a shared_ptr owner, and std::make_shared cannot
    // reach the private constructor.
    return std::shared_ptr<EventBudget>(new EventBudget(limit, whenFull));
}

wxThreadEvent* EventBudget::newEvent(int id)
{
    {
        std::unique_lock<std::mutex> lock(lock_);
        const QueueBound::Admission a = bound_.admit(lock, 0);
        if (a != QueueBound::Admission::Admitted) {
            if (a == QueueBound::Admission::FirstDrop)
                wxLogMessage("%u events from one source wait to be handled: later ones are dropped",
                             unsigned(bound_.entries()));
            return nullptr;
        }
    }
    return new AttachedThreadEvent(id, std::make_shared<Slot>(shared_from_this()));
}

bool EventBudget::postString(int id, const wxString& text)
{
    wxThreadEvent* e = newEvent(id);
    if (!e)
        return false;
    e->SetString(text.Clone());
    return queueThreadEvent(e);
}

void EventBudget::stopWaiting()
{
    {
        std::lock_guard<std::mutex> lock(lock_);
        bound_.setWaiting(false);
    }
    bound_.notifyAll();
}

std::size_t EventBudget::queued() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return bound_.entries();
}

void EventBudget::giveBack()
{
    {
        std::lock_guard<std::mutex> lock(lock_);
        bound_.release(0);
    }
    bound_.notifyRoom();
}
