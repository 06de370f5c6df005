#pragma once
// Turns SIGTERM, and once the program runs also SIGINT and SIGHUP, into
// ordinary work. The signal handler only writes one byte naming the signal
// into a pipe made before the handler is installed; a watcher thread reads
// the pipe and runs the callback once per signal, outside signal context.
// install() runs once on the main thread before any thread starts; start()
// runs after the service-mode fork (threads do not survive fork); stop()
// ends the watcher and joins it. A signal recorded before start() is handled
// as soon as the watcher runs.

#include <functional>

#include "base/WorkerThread.h"

class SigtermWatcher {
public:
    static SigtermWatcher& instance();

    // Creates the pipe and installs the SIGTERM handler. False on failure.
    bool install();
    // Also takes SIGINT and SIGHUP from here on: a Ctrl-C or a closed
    // terminal ends the running program by the same stop as SIGTERM, while
    // before (control mode) they still end the process at once. The callback
    // gets the signal's name ("SIGTERM", ...).
    void start(std::function<void(const char* signalName)> onSignal);
    void stop();

    // The signal handler; async-signal-safe.
    static void handleSignal(int signum);

private:
    SigtermWatcher() = default;
    void watcherThreadRoutine();

    int readFd_ = -1;
    WorkerThread thread_;
    std::function<void(const char*)> callback_;
};
