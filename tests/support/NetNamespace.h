#pragma once
// A network namespace of its own for tests that send or receive on a real
// network (multicast above all), so nothing leaves the machine's own
// namespace. The namespace lives as long as this object holds it (and
// whatever sockets were made inside); nothing is named or left behind when
// the test ends, even when it crashes. A veth pair joins two of them.
// Owned by one test thread; Enter changes only the calling thread.

#include "support/Subprocess.h"

#include <chrono>
#include <string>
#include <vector>

class NetNamespace {
public:
    NetNamespace(); // a fresh namespace with its loopback up
    ~NetNamespace();
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;

    // False when no namespace could be made here (not root).
    bool ok() const { return fd_ >= 0; }
    static bool available();
    // A path that names the namespace for ip and nsenter.
    std::string path() const;

    // Command line prefix that runs a program inside.
    std::vector<std::string> inside(const std::vector<std::string>& argv) const;
    ProcessResult run(const std::vector<std::string>& argv,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

    // Joins a and b with a veth pair: nameA with addressA ("10.9.0.1/24") in
    // a, nameB with addressB in b, both up and able to send. False (and a log
    // on stderr) when a step fails.
    static bool link(NetNamespace& a, const std::string& nameA, const std::string& addressA, NetNamespace& b,
                     const std::string& nameB, const std::string& addressB);

    // Moves the calling thread into the namespace for its scope; threads it
    // starts meanwhile stay inside for good, and sockets it makes belong to it.
    class Enter {
    public:
        explicit Enter(const NetNamespace& ns);
        // Any network namespace, named by its file (/proc/PID/ns/net).
        explicit Enter(const std::string& namespaceFile);
        ~Enter();
        Enter(const Enter&) = delete;
        Enter& operator=(const Enter&) = delete;
        bool ok() const { return entered_; }

    private:
        void join(int fd);

        int previous_ = -1;
        bool entered_ = false;
    };

private:
    int fd_ = -1;
};
