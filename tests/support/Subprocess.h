#pragma once
// Runs a program as a child process with its output captured, for tests.
// Each object is owned by the test thread that created it.

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

struct ProcessResult {
    int exitCode = -1; // exit status, or -1 when killed or not started
    int signal = 0;    // terminating signal, 0 when it exited
    bool timedOut = false;
    std::string out;
    std::string err;
};

class Subprocess {
public:
    Subprocess() = default;
    ~Subprocess();
    Subprocess(const Subprocess&) = delete;
    Subprocess& operator=(const Subprocess&) = delete;

    // Starts argv[0] (searched in PATH) with the given arguments. stdout and
    // stderr are collected by wait(). False when the program cannot be started.
    bool start(const std::vector<std::string>& argv);
    pid_t pid() const { return pid_; }
    bool running();
    void signal(int sig);
    // Waits for the child to end, killing it after the time-out; collects output.
    ProcessResult wait(std::chrono::milliseconds timeout);

    // start() and wait() in one call.
    static ProcessResult run(const std::vector<std::string>& argv,
                             std::chrono::milliseconds timeout = std::chrono::seconds(30));

private:
    void drain(bool block);
    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    std::string out_;
    std::string err_;
    bool reaped_ = false;
    int status_ = 0;
};
