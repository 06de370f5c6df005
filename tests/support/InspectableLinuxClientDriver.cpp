/*
 * Counts receive threads whose ended flag is still clear, under the thread list's lock.
 */
#include "support/InspectableLinuxClientDriver.h"

std::size_t InspectableLinuxClientDriver::liveReceiveThreads()
{
    std::lock_guard<std::mutex> lock(rxThreadsLock_);
    std::size_t n = 0;
    for (const RxThread& t : rxThreads_)
        n += !t.ended->load();
    return n;
}
