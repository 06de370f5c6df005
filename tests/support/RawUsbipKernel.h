#pragma once
// A kernel interface for tests that play the kernel's side of usbip by hand:
// status files, release and layout come from a KernelStandIn inside, but an
// accepted attach line only takes its own copy of the socket it names (as
// the kernel does) and hands it to the test, which then writes requests and
// reads replies itself, byte by byte: requests no kernel would send, and
// replies checked field by field. Detach closes that copy.
// Every method may be called from any thread.

#include "driver/VhciKernel.h"
#include "support/KernelStandIn.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class RawUsbipKernel : public VhciKernel {
public:
    struct Attached {
        unsigned port = 0;
        int fd = -1; // the test's copy of the socket; closed by detach or the destructor
        std::uint32_t devid = 0;
        std::uint32_t speed = 0;
    };

    explicit RawUsbipKernel(KernelStandIn::Options options = {});
    ~RawUsbipKernel() override;

    bool kernelRelease(std::string& release, int& error) override { return inner_.kernelRelease(release, error); }
    VhciFileResult readStatus(VhciLayout layout, unsigned index, std::string& text) override;
    VhciFileResult readControllerStatus(std::string_view name, std::string& text) override
    {
        return inner_.readControllerStatus(name, text);
    }
    VhciFileResult writeAttach(VhciLayout layout, std::string_view line) override;
    VhciFileResult writeDetach(VhciLayout layout, std::string_view line) override;
    bool driverPresent() override { return true; }
    bool controllerAccessible(VhciLayout) override { return true; }
    int runModuleLoader() override { return -1; }
    bool moduleFileExists(ModuleSource, KernelModule) override { return false; }
    std::string moduleFileName(ModuleSource s, KernelModule m) override { return inner_.moduleFileName(s, m); }
    int openModuleFile(ModuleSource s, KernelModule m, ModuleFileInfo& info, int& error) override
    {
        return inner_.openModuleFile(s, m, info, error);
    }
    int loadModuleFile(int handle, int& error) override { return inner_.loadModuleFile(handle, error); }
    void closeModuleFile(int handle) override { inner_.closeModuleFile(handle); }
    bool setUsbfsSnoop(bool enabled, std::string_view tag, int& error) override
    {
        return inner_.setUsbfsSnoop(enabled, tag, error);
    }
    EventSocketResult openEventSocket() override { return inner_.openEventSocket(); }

    // Waits for the nth accepted attach (from 0).
    std::optional<Attached> waitForAttach(std::size_t nth, std::chrono::milliseconds timeout);
    std::vector<std::string> attachLines() const;
    std::vector<std::string> detachLines() const;
    bool waitForDetach(std::size_t count, std::chrono::milliseconds timeout);
    // The next attach or detach write fails like this.
    void failNextAttach(VhciFileResult failure);
    void failDetach(VhciFileResult failure);

    KernelStandIn& inner() { return inner_; }

    // Helpers for the test's side of a socket.
    static bool sendAll(int fd, const std::vector<std::uint8_t>& bytes);
    // Reads exactly n bytes; false on the end of the stream or the time-out.
    static bool readExact(int fd, std::uint8_t* out, std::size_t n, std::chrono::milliseconds timeout);
    // Reads one 48-byte reply header; empty on end or time-out.
    static std::optional<usbip::Header> readHeader(int fd, std::chrono::milliseconds timeout);
    // True when the bridge has closed its end (read gives the end of the stream).
    static bool closedByPeer(int fd, std::chrono::milliseconds timeout);

private:
    KernelStandIn inner_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Attached> attached_;
    std::vector<bool> busy_; // by port
    std::vector<std::string> attachLines_;
    std::vector<std::string> detachLines_;
    VhciFileResult attachFailure_;
    VhciFileResult detachFailure_;
};
