#include "control/RepeatedLogLine.h"

unsigned long RepeatedLogLine::occurred(Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(lock_);
    ++unreported_;
    if (logged_ && now - lastLine_ < interval_)
        return 0;
    logged_ = true;
    lastLine_ = now;
    const unsigned long count = unreported_;
    unreported_ = 0;
    return count;
}
