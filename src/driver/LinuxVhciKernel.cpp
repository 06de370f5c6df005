/*
 * Reaches the kernel through sysfs files, module files, shell commands and a netlink socket. Base
 * paths come from paths_, and the layout given to a call selects the controller directory below
 * them, so it has to match what the running kernel exposes. Attribute reads and writes go through
 * two shared helpers that report the failed step together with errno, while other calls hand errno
 * back separately. Loading a module from a file is a sequence: open it and collect its facts, load
 * from that same descriptor, then close it.
 */
#include "driver/LinuxVhciKernel.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

// moduleFileName indexes this by position, so the core module must stay first.
constexpr const char* kModuleNames[] = {"usbip-core.ko", "vhci-hcd.ko"};

// Reads at most limit bytes; nothing read is a failure of the read step.
VhciFileResult readUpTo(const std::string& path, std::size_t limit, std::string& text)
{
    text.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return VhciFileResult::failure(VhciFileStep::Open, errno);
    text.resize(limit);
    std::size_t have = 0;
    int error = 0;
    // A read may return fewer bytes than asked, so it repeats until end of file or a full buffer.
    // Text longer than limit is cut there and still reported as success.
    while (have < limit) {
        ssize_t n = ::read(fd, text.data() + have, limit - have);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            break;
        }
        if (n == 0)
            break;
        have += static_cast<std::size_t>(n);
    }
    ::close(fd);
    text.resize(have);
    // An error after some bytes keeps the partial text and succeeds. An empty file fails with
    // error 0, because no call set errno.
    if (have == 0)
        return VhciFileResult::failure(VhciFileStep::Transfer, error);
    return VhciFileResult::success();
}

// One write of the whole line, as sysfs attribute files expect.
VhciFileResult writeLine(const std::string& path, std::string_view line)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return VhciFileResult::failure(VhciFileStep::Open, errno);
    ssize_t n;
    // Only an interrupted write is repeated. The rest of a short write is not sent, since sysfs
    // would take it as a separate command.
    do {
        n = ::write(fd, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    // Saved before close, which may change errno. A short write leaves it 0 and is still reported
    // as a failed transfer.
    int error = n < 0 ? errno : 0;
    ::close(fd);
    if (n < 0 || static_cast<std::size_t>(n) != line.size())
        return VhciFileResult::failure(VhciFileStep::Transfer, error);
    return VhciFileResult::success();
}

// Inside single quotes the shell has no escape, so each quote closes the string, adds an escaped
// quote and reopens it: it's becomes 'it'\''s'.
std::string shellSingleQuoted(std::string_view text)
{
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

} // namespace

std::string LinuxVhciKernel::controllerDirectory(VhciLayout layout) const
{
    return paths_.platformDevices + (layout == VhciLayout::Multiple ? "/vhci_hcd.0" : "/vhci_hcd");
}

bool LinuxVhciKernel::kernelRelease(std::string& release, int& error)
{
    struct utsname u = {};
    if (::uname(&u) != 0) {
        error = errno;
        return false;
    }
    error = 0;
    release = u.release;
    return true;
}

VhciFileResult LinuxVhciKernel::readStatus(VhciLayout layout, unsigned index, std::string& text)
{
    text.clear();
    std::string path = controllerDirectory(layout) + "/status";
    // Index 0 reads "status" and index 2 reads "status.2". The single layout has just the
    // unnumbered file, so a higher index fails as a missing file without touching the disk.
    if (index > 0) {
        if (layout == VhciLayout::Single)
            return VhciFileResult::failure(VhciFileStep::Open, ENOENT);
        path += '.';
        path += std::to_string(index);
    }
    return readUpTo(path, kStatusReadLimit, text);
}

VhciFileResult LinuxVhciKernel::readControllerStatus(std::string_view controllerName, std::string& text)
{
    text.clear();
    // The name comes from a kernel event path; it must stay one directory name.
    if (controllerName.empty() || controllerName == "." || controllerName == ".." ||
        controllerName.find('/') != std::string_view::npos || controllerName.find('\0') != std::string_view::npos)
        return VhciFileResult::failure(VhciFileStep::Open, ENOENT);
    std::string path = paths_.platformDevices + "/" + std::string(controllerName) + "/status";
    return readUpTo(path, kControllerStatusReadLimit, text);
}

VhciFileResult LinuxVhciKernel::writeAttach(VhciLayout layout, std::string_view line)
{
    return writeLine(controllerDirectory(layout) + "/attach", line);
}

VhciFileResult LinuxVhciKernel::writeDetach(VhciLayout layout, std::string_view line)
{
    return writeLine(controllerDirectory(layout) + "/detach", line);
}

bool LinuxVhciKernel::driverPresent()
{
    DIR* dir = ::opendir(paths_.platformDrivers.c_str());
    if (dir == nullptr)
        return false;
    bool found = false;
    while (!found) {
        dirent* e = ::readdir(dir);
        if (e == nullptr)
            break;
        if (::fnmatch("vhci_hcd*", e->d_name, 0) != 0)
            continue;
        // A directory itself, not a link to one.
        struct stat st = {};
        std::string path = paths_.platformDrivers + "/" + e->d_name;
        found = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    ::closedir(dir);
    return found;
}

bool LinuxVhciKernel::controllerAccessible(VhciLayout layout)
{
    std::string dir = controllerDirectory(layout);
    // access checks against the real user id, not the effective one.
    return ::access((dir + "/attach").c_str(), W_OK) == 0 && ::access((dir + "/detach").c_str(), W_OK) == 0 &&
           ::access((dir + "/status").c_str(), R_OK) == 0;
}

int LinuxVhciKernel::runModuleLoader()
{
    // The result is a wait status rather than an exit code: an exit code of 1 arrives as 256, and
    // -1 means no child could be started.
    return std::system("modprobe vhci-hcd");
}

std::string LinuxVhciKernel::moduleFileName(ModuleSource source, KernelModule module)
{
    const std::string& dir =
        source == ModuleSource::WorkingDirectory ? paths_.workingDirectoryModules : paths_.systemModules;
    // No separator is inserted, so a non-empty directory string must end with its own slash.
    return dir + kModuleNames[module == KernelModule::UsbipCore ? 0 : 1];
}

bool LinuxVhciKernel::moduleFileExists(ModuleSource source, KernelModule module)
{
    struct stat st = {};
    // lstat does not follow links, so even a dangling link counts as existing here, although
    // openModuleFile refuses to open it.
    return ::lstat(moduleFileName(source, module).c_str(), &st) == 0;
}

// On success the caller owns the descriptor and must pass it to closeModuleFile. The facts in info
// come from fstat on the open descriptor, so they describe the very file that loadModuleFile will
// load.
int LinuxVhciKernel::openModuleFile(ModuleSource source, KernelModule module, ModuleFileInfo& info, int& error)
{
    info = {};
    const std::string path = moduleFileName(source, module);
    // Another user may have planted a link or a pipe at a relative name.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    struct stat st = {};
    if (::fstat(fd, &st) != 0) {
        error = errno;
        ::close(fd);
        return -1;
    }
    info.regular = S_ISREG(st.st_mode);
    info.ownerUid = static_cast<std::uint32_t>(st.st_uid);
    // Drops the file type bits and keeps permissions, setuid, setgid and sticky: 0100644 becomes
    // 0644.
    info.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
    info.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    error = 0;
    return fd;
}

int LinuxVhciKernel::loadModuleFile(int handle, int& error)
{
    // From the descriptor that was checked, so the file cannot be swapped
    // between the check and the load.
    const long r = ::syscall(SYS_finit_module, handle, "", 0);
    error = r < 0 ? errno : 0;
    return r < 0 ? -1 : 0;
}

void LinuxVhciKernel::closeModuleFile(int handle)
{
    if (handle >= 0)
        ::close(handle);
}

// With enabled true, tag "s1" and path "/p" this gives: logger 'bcui debug on s1, 1';echo "Y" > /p
std::string LinuxVhciKernel::debugSwitchCommand(bool enabled, std::string_view sessionTag, std::string_view snoopPath)
{
    std::string marker = std::string(enabled ? "bcui debug on " : "bcui debug off ") + std::string(sessionTag) + ", " +
                         (enabled ? "1" : "0");
    return "logger " + shellSingleQuoted(marker) + ";echo \"" + (enabled ? "Y" : "N") + "\" > " +
           std::string(snoopPath);
}

bool LinuxVhciKernel::setUsbfsSnoop(bool enabled, std::string_view sessionTag, int& error)
{
    std::string command = debugSwitchCommand(enabled, sessionTag, paths_.usbfsSnoop);
    // Cleared first because a successful call need not reset errno, and a stale value would be
    // taken for a failure below.
    errno = 0;
    int r = std::system(command.c_str());
    error = errno;
    // Ensures that a -1 result never comes back with error 0.
    if (r == -1 && error == 0)
        error = ECHILD;
    return r != -1 && error == 0;
}

EventSocketResult LinuxVhciKernel::openEventSocket()
{
    EventSocketResult result;
    int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    if (fd < 0) {
        result.error = errno;
        return result;
    }
    sockaddr_nl address = {};
    address.nl_family = AF_NETLINK;
    // A netlink port id must be unique within the protocol, so a second socket bound with this
    // process id fails while the first is open.
    address.nl_pid = static_cast<std::uint32_t>(::getpid());
    // Subscribes to all 32 multicast groups that the mask can express.
    address.nl_groups = ~0u;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        result.error = errno;
        // Lets the caller tell a refused bind from a socket that could not be created, as both
        // fill error.
        result.bindFailed = true;
        ::close(fd);
        return result;
    }
    // Ownership passes to the caller, who has to close the descriptor.
    result.fd = fd;
    return result;
}
