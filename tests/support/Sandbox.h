#pragma once
// A private mount and network namespace in which whole-program tests run the
// real bcclient as root with its fixed paths unchanged: tmpfs over /tmp and
// /run, a fake vhci_hcd sysfs tree over /sys/devices/platform and
// /sys/bus/platform/drivers, a stub over the system's module loader (which
// would load into the host's kernel), loopback up, nothing shared with the
// host or with other tests. Programs start in the sandbox's directory. A holder process keeps the namespaces alive;
// programs run inside it through nsenter. The sandbox's own directory (settings, log) lives outside /tmp, so host and
// namespace see the same files. Owned by one test; not thread-safe.

#include "support/ControlClient.h"
#include "support/Subprocess.h"

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

// Skips the test where namespaces cannot be made here, and fails it when
// this sandbox could not be made although they can.
#define REQUIRE_SANDBOX(sb)                                                                                            \
    if (!Sandbox::available())                                                                                         \
        GTEST_SKIP() << "whole-program tests need root, unshare and nsenter";                                          \
    ASSERT_TRUE((sb).ok())

// Occurrences of part in text (overlapping ones too).
std::size_t countOf(const std::string& text, const std::string& part);

class Sandbox {
public:
    struct Options {
        bool driverDirectory = true; // /sys/bus/platform/drivers/vhci_hcd exists
        bool vhciDevice = true;      // /sys/devices/platform/vhci_hcd.0 exists
        int controllers = 1;         // status, status.1, ... files
        int portsPerHub = 8;         // hs and ss ports per controller
    };

    Sandbox();
    explicit Sandbox(const Options& options);
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    // False when namespaces cannot be made here (not root, no unshare).
    bool ok() const { return holderPid_ > 0; }
    static bool available();

    const std::string& dir() const { return dir_; }
    std::string settingsPath() const { return dir_ + "/bcclient.ini"; }
    std::string logPath() const { return dir_ + "/bcclient.log"; }
    // One line per call of the stub module loader, with its arguments.
    std::string modprobeCallsPath() const { return dir_ + "/modprobe.calls"; }
    // Host-side path of a file inside the namespace (e.g. "/run/bcclient.pid").
    std::string insidePath(const std::string& path) const;
    // The network namespace's file, for a test thread that joins it (setns).
    std::string netNamespacePath() const { return "/proc/" + std::to_string(holderPid_) + "/ns/net"; }
    // The mount namespace's file, for a forked test process that enters it.
    std::string mountNamespacePath() const { return "/proc/" + std::to_string(holderPid_) + "/ns/mnt"; }
    static std::string clientBinary();

    // Writes the settings file (INI text) before the client starts.
    void writeSettings(const std::string& ini) const;
    std::string readFile(const std::string& hostPath) const;
    std::string log() const { return readFile(logPath()); }
    // Occurrences of the text in the log so far.
    std::size_t logCount(const std::string& text) const { return countOf(log(), text); }

    // Command line prefix that runs a program inside the namespaces, optionally as another uid.
    std::vector<std::string> inside(const std::vector<std::string>& argv, int uid = -1) const;
    // Starts bcclient with "-c <settings> -l <log>" and the given extra arguments.
    std::unique_ptr<Subprocess> startClient(const std::vector<std::string>& extra = {}, int uid = -1);
    // Runs bcclient to completion (control mode, help, daemon start).
    ProcessResult runClient(const std::vector<std::string>& args, int uid = -1,
                            std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Sends a control request the way "-t" does and returns the result.
    ProcessResult control(const std::string& request, int uid = -1);
    // Runs any program inside.
    ProcessResult run(const std::vector<std::string>& argv, int uid = -1,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // Polls an observable state (files and answers of other processes) until
    // it holds or the time-out passes; true when it held.
    static bool waitUntil(const std::function<bool()>& holds, std::chrono::milliseconds timeout,
                          std::chrono::milliseconds step = std::chrono::milliseconds(20));
    // A control client for the program's endpoints as seen from outside its
    // mount namespace.
    ControlClient controlClient() const;

    // Waits until the log file holds the text (the client writes it as it goes).
    bool waitForLog(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits until a file inside the namespace exists (or, with false, is gone).
    bool waitForFile(const std::string& insidePath, bool exists = true,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits until the control socket answers a request.
    bool waitForControl(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Whether a process of that command name (comm) runs inside now.
    bool runsProcess(const std::string& comm) const;
    // Waits until a process of that command name (comm) runs inside.
    bool waitForProcess(const std::string& comm, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits until the process with this pid has ended.
    bool waitForProcessGone(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Pids of every process inside the namespaces except the holder.
    std::vector<pid_t> processes() const;

private:
    bool setUp(const Options& options);
    std::string dir_;
    pid_t holderPid_ = -1;
    std::unique_ptr<Subprocess> holder_;
    std::string mountNs_;
};
