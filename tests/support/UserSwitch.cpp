#include "support/UserSwitch.h"

#include <grp.h>
#include <sched.h>
#include <unistd.h>

bool UserSwitch::become(int mountNs, uid_t uid, gid_t gid)
{
    // A private copy of the filesystem attributes first: a sanitizer's own
    // thread in this child would share them, and setns refuses then.
    if (mountNs >= 0 && (::unshare(CLONE_FS) != 0 || ::setns(mountNs, CLONE_NEWNS) != 0 || ::chdir("/") != 0))
        return false;
    return ::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 && ::setresuid(uid, uid, uid) == 0;
}
