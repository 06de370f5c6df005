#include "support/ThreadStartRefusal.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr long kNobody = 65534;

// The raw call changes the calling thread only (the C library's setresuid
// would change every thread of the process).
bool setThreadUids(long real, long effective, long saved)
{
    return ::syscall(SYS_setresuid, real, effective, saved) == 0;
}

} // namespace

ThreadStartRefusal::ThreadStartRefusal()
{
    if (::geteuid() != 0 || ::getrlimit(RLIMIT_NPROC, &saved_) != 0)
        return;
    // Root is exempt from the process limit; the saved uid 0 lets the
    // destructor become root again.
    if (!setThreadUids(kNobody, kNobody, 0))
        return;
    const rlimit none{0, saved_.rlim_max};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) {
        setThreadUids(0, 0, 0);
        return;
    }
    active_ = true;
}

ThreadStartRefusal::~ThreadStartRefusal()
{
    if (!active_)
        return;
    ::setrlimit(RLIMIT_NPROC, &saved_);
    setThreadUids(0, 0, 0);
}
