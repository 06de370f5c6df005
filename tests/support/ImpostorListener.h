#pragma once
// Another local user's program listening where the client's control socket
// belongs: a forked child of the test (optionally entering a sandbox's mount
// namespace first) becomes the given uid, makes the socket directory (mode
// 0777) and binds "socket" in it, serves one connection, answers "OK" as it
// likes and reports how many request bytes reached it. Needs root. Owned by
// the test thread; the child is killed at destruction.

#include <string>
#include <sys/types.h>

class ImpostorListener {
public:
    // mountNamespace: a namespace file to enter ("/proc/<pid>/ns/mnt"), or
    // empty to stay in the test's own.
    ImpostorListener(const std::string& socketDirectory, uid_t uid, const std::string& mountNamespace = "");
    ~ImpostorListener();
    ImpostorListener(const ImpostorListener&) = delete;
    ImpostorListener& operator=(const ImpostorListener&) = delete;

    // True once the child listens.
    bool listening() const { return listening_; }
    // Waits for the child's report: the bytes its one connection brought
    // until the peer closed, -1 when no connection came within 20 s, -2 when
    // the child ended without a report.
    long received();

private:
    [[noreturn]] static void serve(const std::string& socketDirectory, uid_t uid, int mountNs, int ready, int report);

    pid_t pid_ = -1;
    int report_ = -1;
    bool listening_ = false;
};
