/*
 * Imitates the kernel's virtual USB host controller in memory. Status text is rendered from a
 * table of port slots, and attach and detach lines are parsed to change that table. An attach
 * duplicates the socket named in its line and gives it to a KernelStandInDevice, which is put in a
 * slot and also in a list of all attaches that is never shortened. Module files, inserts and snoop
 * switches are simulated and recorded beside this. One mutex guards the changing state, and a
 * condition variable wakes tests that wait for attaches or detach lines. Failures set by a test
 * stay in force until changed.
 */
#include "support/KernelStandIn.h"

#include "driver/LinuxVhciKernel.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr const char* kMultipleHeads = "hub port sta spd dev      sockfd local_busid\n";
constexpr const char* kSingleHeads = "prt sta spd bus dev socket           local_busid\n";
// Values of the sta column, worked out from the device on each read and not stored in the slot.
constexpr unsigned kPortFree = 4;
constexpr unsigned kPortNotAssigned = 5;
constexpr unsigned kPortUsed = 6;
constexpr unsigned kSpeedSuper = 5;

// The file was there but refused the line, whereas noFile reports that there was nothing to open.
VhciFileResult invalid(int error)
{
    return VhciFileResult::failure(VhciFileStep::Transfer, error);
}

VhciFileResult noFile()
{
    return VhciFileResult::failure(VhciFileStep::Open, ENOENT);
}

// The descriptor named in an attach line, copied as the kernel takes its own
// reference; -1 with the kernel's error when it is no stream socket.
int takeSocket(unsigned fd, int& error)
{
    // The duplicate keeps the connection open after the caller closes its own descriptor.
    int copy = ::fcntl(static_cast<int>(fd), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        error = EINVAL;
        return -1;
    }
    int type = 0;
    socklen_t len = sizeof type;
    // getsockopt fails on a pipe or plain file, so these are refused just like a datagram socket.
    if (::getsockopt(copy, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) {
        ::close(copy);
        error = EINVAL;
        return -1;
    }
    return copy;
}

} // namespace

KernelStandIn::KernelStandIn() : KernelStandIn(Options{}) {}

// The lambda reads options_, so the class must declare options_ before layout_: members are
// initialised in the order of declaration, not of this list.
KernelStandIn::KernelStandIn(Options options)
    : options_(std::move(options)), layout_([this] {
          int major = 0;
          int minor = 0;
          VhciKernel::parseKernelRelease(options_.release, major, minor);
          return VhciKernel::layoutFor(major, minor);
      }()),
      driverPresent_(options_.driverPresent), accessible_(options_.accessible)
{
    unsigned controllers = layout_ == VhciLayout::Multiple ? options_.controllers : 1;
    slots_.resize(controllers);
    seqnums_.resize(controllers);
    for (unsigned c = 0; c < controllers; ++c) {
        // The single layout gets a second hub too. Its ports all map to hub 0, so the other one
        // stays empty and device can walk both layouts alike.
        for (int hub = 0; hub < 2; ++hub) {
            slots_[c][hub].resize(options_.portsPerHub);
            // One sequence counter per hub, passed to each device attached there, so a new device
            // does not bring a counter of its own.
            seqnums_[c][hub] = std::make_shared<std::atomic<std::uint32_t>>(0);
        }
    }
}

KernelStandIn::~KernelStandIn()
{
    std::vector<std::shared_ptr<KernelStandInDevice>> all;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The list includes devices already detached or replaced, so close must bear a second
        // call. Copying it lets the calls run without the mutex.
        all = attached_;
    }
    for (auto& d : all)
        d->close();
}

// ---- status files ----

unsigned KernelStandIn::portNumber(unsigned controller, Hub hub, unsigned rhport) const
{
    if (layout_ == VhciLayout::Single)
        return rhport;
    // Each controller owns two hubs' worth of consecutive numbers. With 8 ports per hub,
    // controller 1, hub 1, rhport 3 is 1 * 2 * 8 + 1 * 8 + 3 = 27.
    return controller * 2 * options_.portsPerHub + static_cast<unsigned>(hub) * options_.portsPerHub + rhport;
}

const KernelStandIn::Slot* KernelStandIn::slotAt(unsigned controller, Hub hub, unsigned rhport) const
{
    return &slots_[controller][hub][rhport];
}

std::string KernelStandIn::slotLine(unsigned controller, Hub hub, unsigned rhport) const
{
    const Slot* s = slotAt(controller, hub, rhport);
    // A device that is gone keeps its slot until another attach takes the port, but the port
    // already reads as free.
    const KernelStandInDevice* d = s->device && !s->device->gone() ? s->device.get() : nullptr;
    unsigned state = d == nullptr ? kPortFree : d->addressed() ? kPortUsed : kPortNotAssigned;
    unsigned port = portNumber(controller, hub, rhport);
    // Two buses per controller, one for each hub. With a first bus of 3, hub 1 of controller 1 is
    // bus 3 + 2 + 1 = 6, and its rhport 0 is shown as 6-1.
    unsigned bus = options_.firstBusNumber + 2 * controller + static_cast<unsigned>(hub);
    char line[128];
    if (layout_ == VhciLayout::Single) {
        // The socket column of this layout holds a 16-digit hexadecimal value instead of the
        // descriptor. The port is added to it, so port 2 shows ffff888001234502.
        if (state == kPortUsed)
            std::snprintf(line, sizeof line, "%03u %03u %03u %08x %016llx %u-%u\n", port, state, d->speed(), d->devid(),
                          0xffff888001234500ULL + port, bus, rhport + 1);
        else
            std::snprintf(line, sizeof line, "%03u %03u 000 000 000 0000000000000000 0-0\n", port, state);
        return line;
    }
    const char* name = hub == kSuperSpeedHub ? "ss" : "hs";
    // Only an addressed device shows its details, as in the kernel.
    if (state == kPortUsed)
        std::snprintf(line, sizeof line, "%s  %04u %03u %03u %08x %06u %u-%u\n", name, port, state, d->speed(),
                      d->devid(), s->socketFd, bus, rhport + 1);
    else
        std::snprintf(line, sizeof line, "%s  %04u %03u 000 00000000 000000 0-0\n", name, port, state);
    return line;
}

std::string KernelStandIn::statusText(unsigned index) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (index >= slots_.size())
        return {};
    std::string text = layout_ == VhciLayout::Multiple ? kMultipleHeads : kSingleHeads;
    for (int hub = 0; hub < (layout_ == VhciLayout::Multiple ? 2 : 1); ++hub)
        for (unsigned rh = 0; rh < options_.portsPerHub; ++rh)
            text += slotLine(index, static_cast<Hub>(hub), rh);
    return text;
}

VhciFileResult KernelStandIn::readStatus(VhciLayout layout, unsigned index, std::string& text)
{
    text.clear();
    {
        // This block must end before statusText is called, which locks the same non-recursive
        // mutex and would deadlock.
        std::lock_guard<std::mutex> lock(mutex_);
        // Asking for the other layout's file fails as a missing file, and this goes before a
        // failure set for the index.
        if (layout != layout_ || !driverPresent_ || index >= slots_.size())
            return noFile();
        auto f = statusFailures_.find(index);
        if (f != statusFailures_.end())
            return f->second;
    }
    text = statusText(index);
    // A long status is cut at the limit, possibly in the middle of a line, and the read still
    // succeeds.
    if (text.size() > kStatusReadLimit)
        text.resize(kStatusReadLimit);
    return VhciFileResult::success();
}

VhciFileResult KernelStandIn::readControllerStatus(std::string_view controllerName, std::string& text)
{
    text.clear();
    // Every status file lives in the first controller's directory.
    const char* name = layout_ == VhciLayout::Multiple ? "vhci_hcd.0" : "vhci_hcd";
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (controllerName != name || !driverPresent_)
            return noFile();
    }
    // Neither the failures set for readStatus nor its length limit apply on this path.
    text = statusText(0);
    return VhciFileResult::success();
}

// ---- attach and detach ----

KernelStandIn::Slot* KernelStandIn::slotForPort(unsigned port, Hub hub)
{
    const unsigned perHub = options_.portsPerHub;
    if (layout_ == VhciLayout::Single)
        return port < perHub ? &slots_[0][0][port] : nullptr;
    // The hub argument decides, not the half of the range the number lies in. With 8 ports per
    // hub, ports 3 and 11 both mean index 3 on controller 0.
    unsigned controller = port / (2 * perHub);
    if (controller >= slots_.size())
        return nullptr;
    return &slots_[controller][hub][port % perHub];
}

VhciFileResult KernelStandIn::writeAttach(VhciLayout layout, std::string_view line)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before any check, so tests also see the lines that were refused.
    attachLines_.emplace_back(line);
    changed_.notify_all();
    if (layout != layout_ || !driverPresent_)
        return noFile();
    if (!attachFailure_.ok())
        return attachFailure_;
    return attachLocked(line);
}

VhciFileResult KernelStandIn::attachLocked(std::string_view line)
{
    // sscanf needs a terminated string, which a string_view does not promise. The line "3 17 65538
    // 3" means port 3, descriptor 17, devid 65538 (00010002 in the status) and speed 3.
    std::string copy(line);
    unsigned port = 0;
    unsigned fd = 0;
    unsigned devid = 0;
    unsigned speed = 0;
    if (std::sscanf(copy.c_str(), "%u %u %u %u", &port, &fd, &devid, &speed) != 4)
        return invalid(EINVAL);
    // The single layout has no super speed hub, so it takes speeds 1 to 4 and the multiple layout
    // 1 to 5.
    const unsigned highest = layout_ == VhciLayout::Multiple ? kSpeedSuper : kSpeedSuper - 1;
    if (speed < 1 || speed > highest)
        return invalid(EINVAL);
    // The kernel picks the hub by the speed and the hub's port by the port number.
    const unsigned controller = layout_ == VhciLayout::Multiple ? port / (2 * options_.portsPerHub) : 0;
    // A super speed attach to port 3, with 8 ports per hub, lands on the second hub and is listed
    // as port 11.
    Slot* slot = slotForPort(port, speed == kSpeedSuper ? kSuperSpeedHub : kHighSpeedHub);
    if (slot == nullptr)
        return invalid(EINVAL);
    int error = 0;
    int own = takeSocket(fd, error);
    if (own < 0)
        return invalid(error);
    // The socket is checked before the port, so a bad descriptor gives EINVAL even on a busy port,
    // and the copy must be closed on this path.
    if (slot->device && !slot->device->gone()) {
        ::close(own);
        return invalid(EBUSY);
    }
    if (slot->device)
        slot->device->close();
    Hub hub = speed == kSpeedSuper ? kSuperSpeedHub : kHighSpeedHub;
    auto device = std::make_shared<KernelStandInDevice>(own, devid, speed, seqnums_[controller][hub], options_.device);
    slot->device = device;
    // The status shows the number the caller wrote, not that of the copy.
    slot->socketFd = fd;
    // The position in this list is the index waitForAttach takes, so removing entries would shift
    // later ones.
    attached_.push_back(device);
    device->start();
    changed_.notify_all();
    return VhciFileResult::success();
}

VhciFileResult KernelStandIn::writeDetach(VhciLayout layout, std::string_view line)
{
    std::lock_guard<std::mutex> lock(mutex_);
    detachLines_.emplace_back(line);
    changed_.notify_all();
    if (layout != layout_ || !driverPresent_)
        return noFile();
    if (!detachFailure_.ok())
        return detachFailure_;
    return detachLocked(line);
}

VhciFileResult KernelStandIn::detachLocked(std::string_view line)
{
    std::string copy(line);
    unsigned port = 0;
    if (std::sscanf(copy.c_str(), "%u", &port) != 1)
        return invalid(EINVAL);
    // Detach picks the hub by the port number alone.
    Hub hub = (port / options_.portsPerHub) % 2 ? kSuperSpeedHub : kHighSpeedHub;
    Slot* slot = slotForPort(port, layout_ == VhciLayout::Multiple ? hub : kHighSpeedHub);
    if (slot == nullptr || !slot->device || slot->device->gone())
        return invalid(EINVAL); // not connected
    // Moved out so that the device can still be closed after the slot is reset. It stays in
    // attached_, where a test can inspect it.
    std::shared_ptr<KernelStandInDevice> device = std::move(slot->device);
    *slot = Slot{};
    device->close();
    changed_.notify_all();
    return VhciFileResult::success();
}

std::shared_ptr<KernelStandInDevice> KernelStandIn::device(unsigned port) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& controller : slots_)
        for (int hub = 0; hub < 2; ++hub)
            for (unsigned rh = 0; rh < controller[hub].size(); ++rh) {
                const Slot& s = controller[hub][rh];
                // The range loop gives no index, so the controller number is the element's
                // distance from the start of slots_.
                unsigned c = static_cast<unsigned>(&controller - slots_.data());
                if (s.device && !s.device->gone() && portNumber(c, static_cast<Hub>(hub), rh) == port)
                    return s.device;
            }
    return nullptr;
}

std::vector<std::shared_ptr<KernelStandInDevice>> KernelStandIn::attachedDevices() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return attached_;
}

std::shared_ptr<KernelStandInDevice> KernelStandIn::waitForAttach(std::size_t nth, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Counts from zero: 1 waits for the second successful attach. A device that has been detached
    // since is returned as well.
    if (!changed_.wait_for(lock, timeout, [&] { return attached_.size() > nth; }))
        return nullptr;
    return attached_[nth];
}

std::vector<std::string> KernelStandIn::attachLines() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return attachLines_;
}

std::vector<std::string> KernelStandIn::detachLines() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return detachLines_;
}

bool KernelStandIn::waitForDetachLines(std::size_t count, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Refused lines count too. The writer holds the mutex until its detach is finished, so a woken
    // test sees the outcome.
    return changed_.wait_for(lock, timeout, [&] { return detachLines_.size() >= count; });
}

void KernelStandIn::setStatusFailure(unsigned index, VhciFileResult failure)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Passing a success removes the failure, and the index is served normally again.
    if (failure.ok())
        statusFailures_.erase(index);
    else
        statusFailures_[index] = failure;
}

void KernelStandIn::setAttachFailure(VhciFileResult failure)
{
    std::lock_guard<std::mutex> lock(mutex_);
    attachFailure_ = failure;
}

void KernelStandIn::setDetachFailure(VhciFileResult failure)
{
    std::lock_guard<std::mutex> lock(mutex_);
    detachFailure_ = failure;
}

// ---- driver, modules, release, snoop ----

bool KernelStandIn::kernelRelease(std::string& release, int& error)
{
    std::lock_guard<std::mutex> lock(mutex_);
    error = releaseError_;
    if (releaseError_ != 0)
        return false;
    release = options_.release;
    return true;
}

void KernelStandIn::setReleaseFailure(int error)
{
    std::lock_guard<std::mutex> lock(mutex_);
    releaseError_ = error;
}

bool KernelStandIn::driverPresent()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return driverPresent_;
}

void KernelStandIn::setDriverPresent(bool present)
{
    std::lock_guard<std::mutex> lock(mutex_);
    driverPresent_ = present;
}

bool KernelStandIn::controllerAccessible(VhciLayout layout)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return accessible_ && driverPresent_ && layout == layout_;
}

void KernelStandIn::setAccessible(bool accessible)
{
    std::lock_guard<std::mutex> lock(mutex_);
    accessible_ = accessible;
}

// Returns a wait status in the manner of system: 0 for success, or 1 << 8 = 256, from which
// WEXITSTATUS gives 1.
int KernelStandIn::runModuleLoader()
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++moduleLoaderRuns_;
    if (options_.modprobeLoadsDriver) {
        driverPresent_ = true;
        return 0;
    }
    return 1 << 8; // exited with status 1
}

int KernelStandIn::moduleLoaderRuns() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return moduleLoaderRuns_;
}

KernelStandIn::ModuleFile& KernelStandIn::moduleFile(ModuleSource source, KernelModule module)
{
    // An unknown pair gets a default entry, so even a query may change the map and callers must
    // hold the mutex.
    return modules_[{static_cast<int>(source), static_cast<int>(module)}];
}

bool KernelStandIn::moduleFileExists(ModuleSource source, KernelModule module)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return moduleFile(source, module).exists;
}

std::string KernelStandIn::moduleFileName(ModuleSource source, KernelModule module)
{
    // The names the Linux implementation shows, from the system's places.
    return LinuxVhciKernel().moduleFileName(source, module);
}

int KernelStandIn::openModuleFile(ModuleSource source, KernelModule module, ModuleFileInfo& info, int& error)
{
    std::lock_guard<std::mutex> lock(mutex_);
    info = {};
    const ModuleFile& f = moduleFile(source, module);
    // A missing file goes before a symbolic link, and a link before the error set by a test.
    error = !f.exists ? ENOENT : f.kind.symbolicLink ? ELOOP : f.openError;
    if (error != 0)
        return -1;
    info.regular = f.kind.regular;
    info.ownerUid = f.kind.ownerUid;
    info.mode = f.kind.mode;
    info.size = f.image.size();
    const int handle = nextModuleHandle_++;
    // The handle has its own copy of the image, so replacing the file later does not change what
    // gets inserted.
    openModules_[handle] = f.image;
    return handle;
}

void KernelStandIn::setModuleFile(ModuleSource source, KernelModule module, std::vector<std::uint8_t> image,
                                  ModuleFileKind kind)
{
    std::lock_guard<std::mutex> lock(mutex_);
    ModuleFile& f = moduleFile(source, module);
    f.exists = true;
    f.image = std::move(image);
    f.kind = kind;
    // Clears an earlier open failure, so a test that wants both must call setModuleOpenFailure
    // afterwards.
    f.openError = 0;
}

void KernelStandIn::setModuleOpenFailure(ModuleSource source, KernelModule module, int error)
{
    std::lock_guard<std::mutex> lock(mutex_);
    ModuleFile& f = moduleFile(source, module);
    // Without this the open would report ENOENT instead of the given error.
    f.exists = true;
    f.openError = error;
}

int KernelStandIn::loadModuleFile(int handle, int& error)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = openModules_.find(handle);
    if (it == openModules_.end()) {
        error = EBADF;
        return -1;
    }
    // The attempt is recorded even when the insert then fails. The handle stays open either way
    // until closeModuleFile.
    inserted_.push_back(it->second);
    error = insertError_;
    if (insertError_ != 0)
        return -1;
    // The driver appears with the second successful insert. Inserts are counted without regard to
    // which module they carry.
    if (++successfulInserts_ >= 2)
        driverPresent_ = true;
    return 0;
}

void KernelStandIn::closeModuleFile(int handle)
{
    std::lock_guard<std::mutex> lock(mutex_);
    openModules_.erase(handle);
}

std::size_t KernelStandIn::openModuleFiles() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return openModules_.size();
}

void KernelStandIn::setInsertError(int error)
{
    std::lock_guard<std::mutex> lock(mutex_);
    insertError_ = error;
}

std::vector<std::vector<std::uint8_t>> KernelStandIn::insertedImages() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return inserted_;
}

bool KernelStandIn::setUsbfsSnoop(bool enabled, std::string_view sessionTag, int& error)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Built by the Linux implementation's own function with its default path, then stored along
    // with the switch, even when a failure is set.
    std::string command = LinuxVhciKernel::debugSwitchCommand(enabled, sessionTag, LinuxVhciKernel::Paths{}.usbfsSnoop);
    snoop_.push_back({enabled, std::string(sessionTag), std::move(command)});
    error = snoopError_;
    return snoopError_ == 0;
}

std::vector<KernelStandIn::SnoopSwitch> KernelStandIn::snoopSwitches() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return snoop_;
}

void KernelStandIn::setSnoopFailure(int error)
{
    std::lock_guard<std::mutex> lock(mutex_);
    snoopError_ = error;
}
