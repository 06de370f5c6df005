#pragma once
// The control channel on POSIX systems: a request pipe and a response pipe
// served by one pipe thread, and a Unix stream socket served by a listener
// thread with one thread per connection (at most maxSocketClients at once).
// Each pipe opening or socket connection carries one request and one answer.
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
#include <thread>

#include "base/WakeSignal.h"
#include "control/IPCEndpoints.h"
#include "control/IPCServer.h"

class PosixIPCServer : public IPCServer {
public:
    struct Options {
        IPCEndpoints endpoints = IPCEndpoints::fromProcessGlobals();
        std::chrono::milliseconds waiterTimeout = DEFAULT_WAITER_TIMEOUT;
        // Socket connections served at once.
        std::size_t maxSocketClients = 64;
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
        bool privileged = false;
        State state = State::receiving;
        bool evicted = false;
        std::thread thread;
    };

    enum class LineResult { line, nothing, stopped };
    enum class Wait { ready, timedOut, stopped };

    void afLocalConnectionThreadRoutine();
    void afSocketHandlerThreadRoutine(SocketClient* client);

    // Start-up's endpoints; each failure is logged and kept as startFailure.
    bool makePipe(const wxString& path, const char* step);
    int openListenSocket();
    void closeListenSocket();
    void closeSocketDirectory();
    void startFailed(const wxString& line);
    void serveListenSocket(int listenFd);
    void acceptClient(int fd, bool privileged);
    bool makeRoomForClient();
    void reapFinishedClients();
    // Clients not yet finished; clientsLock_ held.
    std::size_t activeClients() const;
    void joinAllClients();

    LineResult readRequestLine(int fd, std::string& line);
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
    void sendSocketAnswer(int fd, const wxString& answer);
    void finishClient(SocketClient* client);
    // Waits until fd (ignored when negative) is ready for events, the time-out
    // has passed (-1: none) or the stop signal is raised; a failed poll counts
    // as stopped.
    Wait waitFor(int fd, short events, int timeoutMs = -1);
    void removePipes();

    const Options options_;
    WakeSignal wake_;
    bool started_ = false;
    bool stopped_ = false;

    std::thread socketThread_;
    std::atomic<int> listenSocket_{-1};
    int socketDirectoryFd_ = -1; // made by start, then owned by the listener thread
    wxString startFailure_;

    std::mutex clientsLock_;
    std::condition_variable clientsChanged_;
    std::list<std::unique_ptr<SocketClient>> clients_;
};
