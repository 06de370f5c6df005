#pragma once
// Makes a forked child of a test another local user: it enters a sandbox's
// mount namespace first (when one is given) and then drops to the uid and
// gid with no supplementary groups. System calls only, so it may run in the
// child of a threaded process. The child only; needs root.

#include <sys/types.h>

class UserSwitch {
public:
    // mountNs: an open namespace file ("/proc/<pid>/ns/mnt"), or -1 to stay
    // in the test's own. False when any step failed (the child should end).
    static bool become(int mountNs, uid_t uid, gid_t gid);
};
