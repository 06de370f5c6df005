#pragma once
// Turns SIGTERM into ordinary work. The signal handler only writes one byte
// into a pipe made before the handler is installed; a watcher thread reads
// the pipe and runs the callback once per signal, outside signal context.
// install() runs once on the main thread before any thread starts; start()
// runs after the service-mode fork (threads do not survive fork); stop()
// ends the watcher and joins it. A signal recorded before start() is handled
// as soon as the watcher runs.

#include <functional>
#include <thread>

class SigtermWatcher {
public:
    static SigtermWatcher& instance();

    // Creates the pipe and installs the SIGTERM handler. False on failure.
    bool install();
    void start(std::function<void()> onSigterm);
    void stop();

    // The signal handler; async-signal-safe.
    static void handleSigterm(int signum);

private:
    SigtermWatcher() = default;
    void watcherThreadRoutine();

    int readFd_ = -1;
    std::thread thread_;
    std::function<void()> callback_;
};
