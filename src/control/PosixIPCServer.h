#pragma once
// The control channel on POSIX systems: a request pipe and a response pipe
// served by one pipe thread, and a Unix stream socket served by a listener
// thread with one thread per connection (at most maxSocketClients at once,
// fewer for each other user, so that root and this process's own user always
// find a slot). Each pipe opening or socket connection carries one request
// and one answer; an answer nobody takes in time is dropped, and so is a pipe
// line that stays without its line end. Refusals are answered with an
// "ERROR: ..." line and logged once per interval.
// Created, started, stopped and deleted on the main thread; stop ends and
// joins every thread it started, also with a request in flight or a pipe
// client that never reads.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include <sys/types.h>

#include "base/WakeSignal.h"
#include "base/WorkerThread.h"
#include "base/WorkerThreads.h"
#include "control/IPCEndpoints.h"
#include "control/IPCServer.h"
#include "control/RepeatedLogLine.h"

class PosixIPCServer : public IPCServer {
public:
    struct Options {
        IPCEndpoints endpoints = IPCEndpoints::fromProcessGlobals();
        std::chrono::milliseconds waiterTimeout = DEFAULT_WAITER_TIMEOUT;
        // Socket connections served at once.
        std::size_t maxSocketClients = 64;
        // Of those, the ones only root and this process's own user may take.
        std::size_t privilegedReserve = 16;
        // Socket connections of any one other user at once.
        std::size_t maxClientsPerUser = 8;
        // An answer not taken within this is dropped (with its connection).
        std::chrono::milliseconds answerDeadline{5000};
        // How long the pipe thread waits for a reader of the response pipe.
        std::chrono::milliseconds responsePipeDeadline{3000};
        // A pipe request still without its line end this long after its
        // first byte is dropped.
        std::chrono::milliseconds partialLineDeadline{2000};
        // Refusals and dropped answers are logged at most once per interval.
        std::chrono::milliseconds repeatLogInterval{10000};
        // Longest socket request (without its 0x04); longer ones are dropped.
        std::size_t maxRequestBytes = 64 * 1024;
        // How often the pipe thread looks again for a reader of the response pipe.
        std::chrono::milliseconds responsePipeRetry{20};
        // How often the pipe thread, while it waits for a request, looks
        // whether its pipes are still in place.
        std::chrono::milliseconds pipeCheckInterval{1000};
    };

    static constexpr std::size_t PIPE_LINE_LIMIT = 1023;

    // With the default endpoints and limits of Options.
    PosixIPCServer(Application* application, bool serviceMode);
    PosixIPCServer(Application* application, bool serviceMode, Options options);
    // Stops first when stop has not run.
    ~PosixIPCServer() override;

    // Puts both pipes, the socket directory and the listening socket in
    // place, replacing what others planted there, then starts the pipe
    // thread and the socket listener. False, with the reason logged and kept
    // in startFailure, when any endpoint cannot be had; nothing is left
    // behind then. Once only: a second start, or one after stop, is an
    // assertion and answers false.
    bool start() override;
    // Why start failed; empty before a failure.
    const wxString& startFailure() const { return startFailure_; }
    // Ends the channel: unbinds the handlers, releases waiting requests, wakes
    // and joins the listener, every socket connection's thread and the pipe
    // thread, and removes the channel's files. A second call does nothing.
    void stop() override;
    void connectionThreadRoutine() override;

    const IPCEndpoints& endpoints() const { return options_.endpoints; }

private:
    struct SocketClient {
        enum class State { receiving, processing, finished };
        int fd = -1;
        uid_t uid = 0;
        bool privileged = false;
        State state = State::receiving;
        bool evicted = false;
    };

    enum class LineResult { line, nothing, dropped, stopped };
    enum class Wait { ready, timedOut, stopped };
    using Clock = std::chrono::steady_clock;

    // Milliseconds to the deadline for poll, rounded up; 0 once it has passed.
    static int remainingMs(Clock::time_point deadline);
    static int toMs(std::chrono::milliseconds d);
    static unsigned long errorNumber(int error);

    void afLocalConnectionThreadRoutine();
    void afSocketHandlerThreadRoutine(SocketClient* client);

    // Start-up's endpoints; each failure is logged and kept as startFailure.
    bool makePipe(const wxString& path, const char* step);
    int openListenSocket();
    // Closes the listening socket and the socket directory's descriptor
    // when still open; never while the listener may use them.
    void closeListenSocket();
    void closeSocketDirectory();
    void startFailed(const wxString& line);
    void serveListenSocket(int listenFd);
    void acceptClient(int fd, uid_t uid, bool privileged);
    // Nothing when the client may be served now, else why not.
    const char* admitClient(uid_t uid, bool privileged);
    void reapFinishedClients();
    // Clients not yet finished that count against a limit; clientsLock_ held.
    // Unprivileged ones only, unless privileged is set.
    std::size_t activeClients(bool privileged) const;
    std::size_t activeClientsOf(uid_t uid) const;
    void joinAllClients();

    LineResult readRequestLine(int fd, std::string& line);
    // Drops the rest of a line cut at the limit; false when no line end or
    // end of writing came before the deadline.
    bool skipRestOfLine(int fd, std::chrono::steady_clock::time_point deadline);
    void writePipeAnswer(const wxString& answer);
    int openResponsePipe();
    // Opens a pipe of ours; one that is missing or not ours is made afresh
    // first. -1 with errno set when neither works.
    int openOwnPipe(const wxString& path, int accessMode);
    static bool pipeGone(int error);
    bool remakePipe(const wxString& path);
    // waitFor on the open request pipe; timedOut when the pipe lost its
    // name and must be opened afresh.
    Wait waitForRequest(int fd);
    bool receiveSocketRequest(int fd, std::string& request);
    void sendSocketAnswer(int fd, const std::string& bytes);
    void finishClient(SocketClient* client);
    // Waits until fd (ignored when negative) is ready for events, the time-out
    // has passed (-1: none) or the stop signal is raised; a failed poll counts
    // as stopped.
    Wait waitFor(int fd, short events, int timeoutMs = -1);
    // As waitFor, until the deadline.
    Wait waitUntil(int fd, short events, std::chrono::steady_clock::time_point deadline);
    // Puts the next bytes of an answer on fd, as write does.
    using WriteSome = ssize_t (*)(int fd, const void* data, std::size_t size);
    // Writes bytes on the non-blocking fd with writeSome, waiting for room
    // until answerDeadline or the stop. Answers how many were written; when
    // not all, error is ETIMEDOUT after the deadline, the write's error, or
    // 0 for the stop. With stopBetweenWrites the stop also ends the loop
    // before a write that would not wait (the pipe's way).
    std::size_t writeAnswer(int fd, const std::string& bytes, WriteSome writeSome, bool stopBetweenWrites, int& error);
    void removePipes();

    const Options options_;
    WakeSignal wake_;
    bool started_ = false;
    bool stopped_ = false;

    WorkerThread socketThread_;
    std::atomic<int> listenSocket_{-1};
    int socketDirectoryFd_ = -1; // made by start, then owned by the listener thread
    wxString startFailure_;

    std::mutex clientsLock_;
    std::condition_variable clientsChanged_;
    std::list<std::unique_ptr<SocketClient>> clients_;
    // One thread per served connection; its record stays in clients_ until
    // the thread has finished it.
    WorkerThreads clientThreads_;

    RepeatedLogLine refusals_;
    RepeatedLogLine evictions_;
    RepeatedLogLine droppedAnswers_;
};
