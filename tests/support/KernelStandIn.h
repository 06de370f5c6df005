#pragma once
// An in-process stand-in for the kernel behind VhciKernel, for tests on
// machines without vhci_hcd. It plays the kernel:
// - status files in the kernel's own zero-padded format, one per
//   controller ("status", "status.1", ...; or the single older file), each
//   with a "hs" and an "ss" hub; a port reads 004 while free, 005 once
//   attached and 006 once the USB core has addressed the device;
// - the attach line is parsed and checked as the kernel does (port,
//   speed, a stream socket, port free: else EINVAL or EBUSY), and the
//   socket it names is duplicated during the attach call, so the writer may
//   close its own descriptor right after; the device then speaks the
//   kernel's side of usbip on that copy (KernelStandInDevice) and is
//   enumerated on its own;
// - detach closes the device and frees the port; a device dropped for a bad
//   reply, or whose peer closed, frees its port too;
// - sequence numbers count per virtual hub (each controller's hs and ss
//   hubs apart), as in the kernel;
// - driver directory, module loader, module files (with their owner, mode
//   and kind, so planted files can be played) and the module load, the
//   kernel release and the usbfs snoop switch are settable and recorded.
// Every method may be called from any thread. Tests reach the attached
// devices through the device and wait operations.

#include "driver/VhciKernel.h"
#include "support/KernelStandInDevice.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// What a module file of the stand-in is besides its bytes: by default a
// regular file of root's, mode 0644; a symbolic link cannot be opened (ELOOP).
struct StandInModuleKind {
    std::uint32_t ownerUid = 0;
    std::uint32_t mode = 0644;
    bool regular = true;
    bool symbolicLink = false;
};

class KernelStandIn : public VhciKernel {
public:
    struct Options {
        // The release reported; the file layout follows from it (4.13 and later: several status files).
        std::string release = "6.1.0";
        unsigned controllers = 1;
        unsigned portsPerHub = 8; // the kernel's default number of ports per hub
        unsigned firstBusNumber = 3;
        bool driverPresent = true;
        bool accessible = true;
        // The module loader makes the driver appear.
        bool modprobeLoadsDriver = false;
        KernelStandInDevice::Options device;
    };

    KernelStandIn();
    explicit KernelStandIn(Options options);
    // Closes every device still attached.
    ~KernelStandIn() override;

    // VhciKernel
    bool kernelRelease(std::string& release, int& error) override;
    VhciFileResult readStatus(VhciLayout layout, unsigned index, std::string& text) override;
    VhciFileResult readControllerStatus(std::string_view controllerName, std::string& text) override;
    VhciFileResult writeAttach(VhciLayout layout, std::string_view line) override;
    VhciFileResult writeDetach(VhciLayout layout, std::string_view line) override;
    bool driverPresent() override;
    bool controllerAccessible(VhciLayout layout) override;
    // Exit status 1, as modprobe gives for a module it cannot find, unless
    // the loader makes the driver appear (then 0).
    int runModuleLoader() override;
    bool moduleFileExists(ModuleSource source, KernelModule module) override;
    std::string moduleFileName(ModuleSource source, KernelModule module) override;
    int openModuleFile(ModuleSource source, KernelModule module, ModuleFileInfo& info, int& error) override;
    int loadModuleFile(int handle, int& error) override;
    void closeModuleFile(int handle) override;
    bool setUsbfsSnoop(bool enabled, std::string_view sessionTag, int& error) override;
    // The stand-in sends no object events: there is no socket to watch.
    EventSocketResult openEventSocket() override { return {-1, false, EAFNOSUPPORT}; }

    VhciLayout layout() const { return layout_; }
    // The text a status file holds now, in the kernel's format.
    std::string statusText(unsigned index) const;

    // The device attached at a port now (null when the port is free).
    std::shared_ptr<KernelStandInDevice> device(unsigned port) const;
    // Every device attached so far, in attach order, and a wait for the nth (from 0).
    std::vector<std::shared_ptr<KernelStandInDevice>> attachedDevices() const;
    std::shared_ptr<KernelStandInDevice> waitForAttach(std::size_t nth, std::chrono::milliseconds timeout);
    // Lines written to the attach and detach files, accepted or not.
    std::vector<std::string> attachLines() const;
    std::vector<std::string> detachLines() const;
    bool waitForDetachLines(std::size_t count, std::chrono::milliseconds timeout);

    // Failures to play. A status file failure applies to one index.
    void setStatusFailure(unsigned index, VhciFileResult failure);
    void setAttachFailure(VhciFileResult failure);
    void setDetachFailure(VhciFileResult failure);
    void setDriverPresent(bool present);
    void setAccessible(bool accessible);
    void setReleaseFailure(int error);

    using ModuleFileKind = StandInModuleKind;
    // Module files: present with these bytes (empty bytes: an empty file),
    // or present but failing to open with an error number.
    void setModuleFile(ModuleSource source, KernelModule module, std::vector<std::uint8_t> image,
                       ModuleFileKind kind = ModuleFileKind());
    void setModuleOpenFailure(ModuleSource source, KernelModule module, int error);
    // Loading a module fails with this error number from now on (0: succeeds).
    // The driver appears after two successful loads.
    void setInsertError(int error);
    int moduleLoaderRuns() const;
    // The bytes of every module the kernel was asked to load, in order.
    std::vector<std::vector<std::uint8_t>> insertedImages() const;
    // Module files open now.
    std::size_t openModuleFiles() const;

    struct SnoopSwitch {
        bool enabled;
        std::string sessionTag;
        std::string command; // the shell command the Linux implementation would run
    };
    std::vector<SnoopSwitch> snoopSwitches() const;
    void setSnoopFailure(int error);

private:
    enum Hub { kHighSpeedHub = 0, kSuperSpeedHub = 1 };
    struct Slot {
        std::shared_ptr<KernelStandInDevice> device;
        unsigned socketFd = 0; // as written in the attach line
    };
    struct ModuleFile {
        bool exists = false;
        std::vector<std::uint8_t> image;
        ModuleFileKind kind;
        int openError = 0;
    };

    // Slot for a port number as the status file counts it, or null.
    Slot* slotForPort(unsigned port, Hub hub);
    const Slot* slotAt(unsigned controller, Hub hub, unsigned rhport) const;
    std::string slotLine(unsigned controller, Hub hub, unsigned rhport) const;
    unsigned portNumber(unsigned controller, Hub hub, unsigned rhport) const;
    VhciFileResult attachLocked(std::string_view line);
    VhciFileResult detachLocked(std::string_view line);
    ModuleFile& moduleFile(ModuleSource source, KernelModule module);

    const Options options_;
    const VhciLayout layout_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    // Slots indexed [controller][hub][rhport]; the single layout uses [0][0].
    std::vector<std::array<std::vector<Slot>, 2>> slots_;
    std::vector<std::array<std::shared_ptr<std::atomic<std::uint32_t>>, 2>> seqnums_;
    std::vector<std::shared_ptr<KernelStandInDevice>> attached_;
    std::vector<std::string> attachLines_;
    std::vector<std::string> detachLines_;
    std::map<unsigned, VhciFileResult> statusFailures_;
    VhciFileResult attachFailure_;
    VhciFileResult detachFailure_;
    bool driverPresent_;
    bool accessible_;
    int releaseError_ = 0;
    std::map<std::pair<int, int>, ModuleFile> modules_;
    int insertError_ = 0;
    int successfulInserts_ = 0;
    int moduleLoaderRuns_ = 0;
    std::vector<std::vector<std::uint8_t>> inserted_;
    std::map<int, std::vector<std::uint8_t>> openModules_;
    int nextModuleHandle_ = 3;
    std::vector<SnoopSwitch> snoop_;
    int snoopError_ = 0;
};
