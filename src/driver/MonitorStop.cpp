/*
 * Pairs an atomic flag with a nonblocking eventfd, which lets reset() drain it without blocking.
 */
#include "driver/MonitorStop.h"

#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

MonitorStop::MonitorStop() : wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

MonitorStop::~MonitorStop()
{
    if (wakeFd_ >= 0)
        ::close(wakeFd_);
}

void MonitorStop::reset()
{
    flag_.store(false);
    std::uint64_t count = 0;
    while (wakeFd_ >= 0 && ::read(wakeFd_, &count, sizeof count) > 0) {
    }
}

void MonitorStop::request()
{
    // The flag is set before the write, so a woken monitor already finds it true.
    flag_.store(true);
    const std::uint64_t one = 1;
    if (wakeFd_ < 0)
        return;
    [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
}
