#pragma once
// One worker thread: start runs a body on a thread of its own, join waits
// for it to return. A start the system refuses (no thread to be had) is a
// result carrying the system's reason, never an exception; the caller logs
// it and takes its own way on. Owned by one thread at a time, which starts,
// moves and joins it; destroying or replacing one that runs joins it first.

#include <functional>
#include <string>
#include <thread>

// The outcome of a thread start.
struct ThreadStart {
    bool started = false;
    std::string refusal; // the system's reason when the start was refused
    explicit operator bool() const { return started; }
};

class WorkerThread {
public:
    WorkerThread() = default;
    ~WorkerThread();
    WorkerThread(WorkerThread&& other) noexcept = default;
    WorkerThread& operator=(WorkerThread&& other) noexcept;
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Runs body on a new thread. Starting one that has not been joined is an
    // assertion and refused.
    [[nodiscard]] ThreadStart start(std::function<void()> body);
    // Started and not yet joined.
    bool joinable() const { return thread_.joinable(); }
    // Waits for the body to return; nothing when not joinable. Never from
    // the thread itself.
    void join();

private:
    std::thread thread_;
};
