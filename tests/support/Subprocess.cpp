/*
 * Forks and execs a program with stdout and stderr on two pipes, and gathers what it writes while
 * waiting for it. start() sets up the pipes and the child, wait() alternates between running() and
 * drain() until the child has ended, and then turns the wait status into a result. running() may
 * reap the child, so reaped_ guards later signals and waits against a pid the kernel may have
 * given to another process.
 */
#include "support/Subprocess.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

Subprocess::~Subprocess()
{
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
    }
    if (outFd_ >= 0)
        ::close(outFd_);
    if (errFd_ >= 0)
        ::close(errFd_);
}

bool Subprocess::start(const std::vector<std::string>& argv)
{
    // Close-on-exec keeps the original pipe ends out of the new program; the dup2 copies on 1 and
    // 2 do not carry the flag and stay open.
    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0)
        return false;
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        return false;
    }
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t p = ::fork();
    if (p < 0)
        return false;
    if (p == 0) {
        ::dup2(outPipe[1], 1);
        ::dup2(errPipe[1], 2);
        int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0)
            ::dup2(devnull, 0);
        ::setpgid(0, 0);
        ::execvp(args[0], args.data());
        // Reached only if exec failed. start() has returned true in the parent by then, so the
        // caller sees this as exit code 127.
        _exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    outFd_ = outPipe[0];
    errFd_ = errPipe[0];
    ::fcntl(outFd_, F_SETFL, O_NONBLOCK);
    ::fcntl(errFd_, F_SETFL, O_NONBLOCK);
    pid_ = p;
    return true;
}

bool Subprocess::running()
{
    if (pid_ <= 0 || reaped_)
        return false;
    pid_t r = ::waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) {
        reaped_ = true;
        return false;
    }
    return true;
}

void Subprocess::signal(int sig)
{
    if (pid_ > 0 && !reaped_)
        ::kill(pid_, sig);
}

void Subprocess::drain(bool block)
{
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    // Blocking means at most 50 ms, so wait() gets back to its deadline check even when the child
    // is silent.
    if (::poll(fds, 2, block ? 50 : 0) <= 0)
        return;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0)
            continue;
        for (;;) {
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            // The pipes are non-blocking: an emptied pipe gives -1 and a closed one 0, and both
            // end the reading.
            if (n <= 0)
                break;
            (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
        }
    }
}

ProcessResult Subprocess::wait(std::chrono::milliseconds timeout)
{
    ProcessResult r;
    if (pid_ <= 0)
        return r;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() > deadline) {
            // The child made itself a group leader, so the negative pid also reaches programs it
            // launched. The plain pid covers a child that has not got as far as setpgid.
            r.timedOut = true;
            ::kill(-pid_, SIGKILL);
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status_, 0);
            reaped_ = true;
            break;
        }
        // Reading while the child runs keeps a full pipe from blocking it, which would stop it
        // from ever exiting.
        drain(true);
    }
    // Picks up what was written between the last drain and the exit.
    drain(false);
    if (WIFEXITED(status_))
        r.exitCode = WEXITSTATUS(status_);
    else if (WIFSIGNALED(status_))
        r.signal = WTERMSIG(status_);
    r.out = out_;
    r.err = err_;
    return r;
}

ProcessResult Subprocess::run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout)
{
    Subprocess p;
    if (!p.start(argv))
        return {};
    return p.wait(timeout);
}
