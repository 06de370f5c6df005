#pragma once
// The bridge's only way to the kernel: the usbip virtual host controller's
// sysfs files (status, attach, detach), its driver directory, loading the
// kernel modules, the usbfs snoop switch and the kernel release. The Linux
// implementation (LinuxVhciKernel) and the tests' in-process stand-in are
// the only classes that know the paths and system calls behind these.
// Implementations may be called from any thread; each call stands alone.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Where the controller's files live: "vhci_hcd" on kernels before 4.13, one
// status file; "vhci_hcd.0" from 4.13 on, with "status", "status.1", ...
enum class VhciLayout { Single, Multiple };

// The step of a sysfs file access that failed.
enum class VhciFileStep {
    None,     // success
    Open,     // the file could not be opened; ENOENT: there is no such file
    Transfer, // reading gave nothing, or writing failed
};

struct VhciFileResult {
    VhciFileStep failedStep = VhciFileStep::None;
    int error = 0; // error number of the failed step; 0 when it failed without one

    bool ok() const { return failedStep == VhciFileStep::None; }
    static VhciFileResult success() { return {}; }
    static VhciFileResult failure(VhciFileStep step, int error) { return {step, error}; }
};

enum class KernelModule { UsbipCore, VhciHcd };
// The process's working directory ("/" in service mode) or the fixed place.
enum class ModuleSource { WorkingDirectory, SystemDirectory };

// What an opened module file is, as the descriptor's own status tells.
struct ModuleFileInfo {
    bool regular = false;
    std::uint32_t ownerUid = 0;
    std::uint32_t mode = 0; // permission bits
    std::uint64_t size = 0;
};

// The kernel's object-event socket, or why there is none.
struct EventSocketResult {
    int fd = -1;             // the bound socket (the caller closes it), or -1
    bool bindFailed = false; // the socket was made but could not be bound
    int error = 0;           // error number of the failed step
};

class VhciKernel {
public:
    // The most read from one status file.
    static constexpr std::size_t kStatusReadLimit = 2048;
    // The most read from a controller's status file for the device monitor.
    static constexpr std::size_t kControllerStatusReadLimit = 4096;

    virtual ~VhciKernel() = default;

    // The running kernel's release text ("5.10.110"); false with the error
    // number when it cannot be asked.
    virtual bool kernelRelease(std::string& release, int& error) = 0;

    // Reads at most kStatusReadLimit bytes of status file `index` (0 for
    // "status", n for "status.n"); the single layout has only index 0.
    virtual VhciFileResult readStatus(VhciLayout layout, unsigned index, std::string& text) = 0;
    // Reads the status file of the controller named in a kernel event path
    // ("vhci_hcd.0"); a name that is not one plain path part has no file.
    virtual VhciFileResult readControllerStatus(std::string_view controllerName, std::string& text) = 0;
    // Writes one line, as it is, to the controller's attach or detach file.
    virtual VhciFileResult writeAttach(VhciLayout layout, std::string_view line) = 0;
    virtual VhciFileResult writeDetach(VhciLayout layout, std::string_view line) = 0;

    // True when the platform driver directory holds a "vhci_hcd*" directory.
    virtual bool driverPresent() = 0;
    // True when this process may drive the controller: its attach and detach
    // files are writable and its (first) status file readable.
    virtual bool controllerAccessible(VhciLayout layout) = 0;
    // Asks the system's module loader for the driver ("modprobe vhci-hcd").
    // The shell's wait status, as system() gives it; -1 when no shell ran.
    // Whether the driver came is for a later driverPresent() to tell.
    virtual int runModuleLoader() = 0;
    // Module files: whether one exists (any kind of entry) and the name it is
    // shown with in messages.
    virtual bool moduleFileExists(ModuleSource source, KernelModule module) = 0;
    virtual std::string moduleFileName(ModuleSource source, KernelModule module) = 0;
    // Opens a module file for reading without following a symbolic link
    // (a link fails with ELOOP) and without waiting on a pipe, and describes
    // what was opened. A handle (>= 0) for loadModuleFile and
    // closeModuleFile, or -1 with the error number.
    virtual int openModuleFile(ModuleSource source, KernelModule module, ModuleFileInfo& info, int& error) = 0;
    // Inserts the module of an open file into the kernel from its
    // descriptor (finit_module): 0, or -1 with the error number.
    virtual int loadModuleFile(int handle, int& error) = 0;
    virtual void closeModuleFile(int handle) = 0;

    // Writes the session tag to syslog, then switches usbfs_snoop. False
    // with the error number when the shell could
    // not be run or reported an error.
    virtual bool setUsbfsSnoop(bool enabled, std::string_view sessionTag, int& error) = 0;

    // Opens the kernel's object-event socket (netlink uevents), bound to
    // this process's id as its port id and to every group.
    virtual EventSocketResult openEventSocket() = 0;

    // The controller's file layout for a kernel version.
    static VhciLayout layoutFor(int major, int minor);
    // First two numbers of a release text ("%d.%d.%s"); both 0 and false when
    // it does not start with them.
    static bool parseKernelRelease(std::string_view release, int& major, int& minor);
    // Maps the server's speed code to the kernel's usb_device_speed for the
    // attach line: 0/1/2 -> low/full/high (1/2/3), 3 or more -> SuperSpeed (5).
    static std::uint32_t attachSpeedFor(std::uint8_t deviceSpeed);
    // The attach line "%u %d %u %u" (vhci port, fd, devid, speed), no line
    // end. The kernel's port field is taken as 8 bits; a port above 255 would
    // name another port, so it gives false instead of a line.
    static bool attachLine(unsigned port, int socketFd, std::uint32_t deviceId, std::uint32_t speed, std::string& line);
    // The detach line "%d", no line end.
    static std::string detachLine(int port);
};
