#pragma once
// Keeps a log line that another user can provoke at will (a refused or a
// dropped connection) to one line per interval: the first occurrence is
// logged at once, later ones are counted until the interval has passed and
// then reported together. Any thread (its own lock).

#include <chrono>
#include <mutex>

class RepeatedLogLine {
public:
    using Clock = std::chrono::steady_clock;

    explicit RepeatedLogLine(std::chrono::milliseconds interval) : interval_(interval) {}

    // Counts one occurrence. Answers how many occurrences a line written now
    // stands for (this one included), or 0 when no line is due yet.
    unsigned long occurred(Clock::time_point now = Clock::now());

private:
    const std::chrono::milliseconds interval_;
    std::mutex lock_;
    bool logged_ = false;
    Clock::time_point lastLine_{};
    unsigned long unreported_ = 0;
};
