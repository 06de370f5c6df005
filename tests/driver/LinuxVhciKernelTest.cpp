// The Linux kernel interface over a directory tree of the test's own, laid
// out as sysfs and the module places are, plus its pure helpers.
#include "driver/LinuxVhciKernel.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Owns one fresh directory for the length of a test. The helpers take names relative to its root,
// so the paths a test writes and the paths handed to the kernel object agree.
class TempTree {
public:
    TempTree()
    {
        // mkdtemp replaces the X's in place, so the pattern has to be a writable array, not a
        // pointer to a literal. The result points into this local buffer and is copied into root_
        // before the buffer goes away.
        char pattern[] = "/tmp/vhci-kernel-XXXXXX";
        root_ = ::mkdtemp(pattern);
    }
    // remove_all deletes symbolic links themselves and not what they point to, so a test may link
    // to something outside the tree, such as /dev/full.
    ~TempTree() { fs::remove_all(root_); }
    const std::string& root() const { return root_; }
    std::string path(const std::string& rel) const { return root_ + "/" + rel; }
    // Makes missing parent directories first and replaces earlier content. The stream is a
    // temporary that closes at the end of its statement, so the bytes are in the file before the
    // code under test opens it.
    void write(const std::string& rel, const std::string& content) const
    {
        fs::create_directories(fs::path(path(rel)).parent_path());
        std::ofstream(path(rel), std::ios::binary) << content;
    }
    // A missing file reads as an empty string, just like an empty one, so only a comparison with
    // non-empty text proves that a file is there.
    std::string read(const std::string& rel) const
    {
        std::ifstream in(path(rel), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    void mkdir(const std::string& rel) const { fs::create_directories(path(rel)); }

private:
    std::string root_;
};

// GoogleTest builds a new fixture object for each test, so every test starts with an empty tree
// and its own kernel object pointed at it.
class LinuxVhciKernelFiles : public ::testing::Test {
protected:
    LinuxVhciKernelFiles() : kernel_(paths()) {}
    LinuxVhciKernel::Paths paths() const
    {
        LinuxVhciKernel::Paths p;
        p.platformDevices = tree_.path("devices/platform");
        p.platformDrivers = tree_.path("bus/platform/drivers");
        // The two module entries end in a slash, unlike the directories above: they act as
        // prefixes, and the tests expect names such as cwd/usbip-core.ko with one slash.
        p.workingDirectoryModules = tree_.path("cwd/");
        p.systemModules = tree_.path("system/lib/modules/");
        p.usbfsSnoop = tree_.path("module/usbcore/parameters/usbfs_snoop");
        return p;
    }
    // Must stay declared before kernel_. Members are built in declaration order, and the
    // constructor calls paths(), which needs the root of a finished tree_.
    TempTree tree_;
    LinuxVhciKernel kernel_;
};

TEST_F(LinuxVhciKernelFiles, ReadsEachStatusFileOfTheNewerLayout)
{
    // Both files sit in the one directory vhci_hcd.0: index 0 reads plain "status", and index 1
    // reads "status.1".
    tree_.write("devices/platform/vhci_hcd.0/status", "heads\nhs  0000 004\n");
    tree_.write("devices/platform/vhci_hcd.0/status.1", "heads\nhs  0016 004\n");
    std::string text;
    EXPECT_TRUE(kernel_.readStatus(VhciLayout::Multiple, 0, text).ok());
    EXPECT_EQ(text, "heads\nhs  0000 004\n");
    EXPECT_TRUE(kernel_.readStatus(VhciLayout::Multiple, 1, text).ok());
    EXPECT_EQ(text, "heads\nhs  0016 004\n");
    // No third controller: the file is missing, which ends a free-port search.
    VhciFileResult r = kernel_.readStatus(VhciLayout::Multiple, 2, text);
    EXPECT_EQ(r.failedStep, VhciFileStep::Open);
    EXPECT_EQ(r.error, ENOENT);
    // text still held the second controller's content before the failed call, so this shows that a
    // failed read clears the output.
    EXPECT_TRUE(text.empty());
}

TEST_F(LinuxVhciKernelFiles, ReadsTheSingleStatusFileOfOlderKernels)
{
    tree_.write("devices/platform/vhci_hcd/status", "prt sta\n000 004\n");
    std::string text;
    EXPECT_TRUE(kernel_.readStatus(VhciLayout::Single, 0, text).ok());
    EXPECT_EQ(text, "prt sta\n000 004\n");
    EXPECT_EQ(kernel_.readStatus(VhciLayout::Single, 1, text).error, ENOENT);
    // The newer layout's directory is not there.
    EXPECT_EQ(kernel_.readStatus(VhciLayout::Multiple, 0, text).error, ENOENT);
}

TEST_F(LinuxVhciKernelFiles, StatusReadStopsAtItsLimitAndAnEmptyFileIsAReadFailure)
{
    // The content has to be longer than kStatusReadLimit, or the size check below would not show a
    // cut.
    tree_.write("devices/platform/vhci_hcd.0/status", std::string(5000, 'x'));
    tree_.write("devices/platform/vhci_hcd.0/status.1", "");
    std::string text;
    EXPECT_TRUE(kernel_.readStatus(VhciLayout::Multiple, 0, text).ok());
    EXPECT_EQ(text.size(), VhciKernel::kStatusReadLimit);
    VhciFileResult r = kernel_.readStatus(VhciLayout::Multiple, 1, text);
    EXPECT_EQ(r.failedStep, VhciFileStep::Transfer);
    // Reading an empty file gives zero bytes without a system error. The failure is therefore told
    // by the Transfer step, with the error left at 0.
    EXPECT_EQ(r.error, 0);
}

TEST_F(LinuxVhciKernelFiles, ControllerStatusNameMustBeOneDirectoryName)
{
    tree_.write("devices/platform/vhci_hcd.0/status", "heads\n");
    // Lies one level above the platform directory. The names ".." and "vhci_hcd.0/../.." would
    // both resolve to this file if they were simply joined to the path, so refusing them is a real
    // result and not just a missing file.
    tree_.write("devices/status", "outside\n");
    std::string text;
    EXPECT_TRUE(kernel_.readControllerStatus("vhci_hcd.0", text).ok());
    EXPECT_EQ(text, "heads\n");
    // The last entry passes its length because a view built from the bare literal would stop at
    // the NUL and hold only "a".
    const std::string_view bads[] = {"", ".", "..", "../..", "vhci_hcd.0/../..", std::string_view("a\0b", 3)};
    for (std::string_view bad : bads) {
        VhciFileResult r = kernel_.readControllerStatus(bad, text);
        EXPECT_EQ(r.failedStep, VhciFileStep::Open) << bad;
        EXPECT_TRUE(text.empty());
    }
}

TEST_F(LinuxVhciKernelFiles, AttachAndDetachWriteTheLineAsItIs)
{
    // The targets must exist beforehand: attaching does not create a missing file but fails with
    // ENOENT, as the next test shows.
    tree_.write("devices/platform/vhci_hcd.0/attach", "");
    tree_.write("devices/platform/vhci_hcd.0/detach", "");
    tree_.write("devices/platform/vhci_hcd/attach", "");
    EXPECT_TRUE(kernel_.writeAttach(VhciLayout::Multiple, "3 17 4 3").ok());
    // An exact match also shows that no newline or terminating NUL is added to the line.
    EXPECT_EQ(tree_.read("devices/platform/vhci_hcd.0/attach"), "3 17 4 3");
    EXPECT_TRUE(kernel_.writeDetach(VhciLayout::Multiple, "3").ok());
    EXPECT_EQ(tree_.read("devices/platform/vhci_hcd.0/detach"), "3");
    EXPECT_TRUE(kernel_.writeAttach(VhciLayout::Single, "1 9 5 2").ok());
    EXPECT_EQ(tree_.read("devices/platform/vhci_hcd/attach"), "1 9 5 2");
}

TEST_F(LinuxVhciKernelFiles, AttachFailuresTellOpenFromWrite)
{
    VhciFileResult missing = kernel_.writeAttach(VhciLayout::Multiple, "0 5 4 3");
    EXPECT_EQ(missing.failedStep, VhciFileStep::Open);
    EXPECT_EQ(missing.error, ENOENT);
    // A file that takes no bytes: the open works, the write fails.
    tree_.mkdir("devices/platform/vhci_hcd.0");
    // Linux fails every write to /dev/full with ENOSPC although opening it works, which separates
    // the two steps. The directory is made first because symlink does not create parents.
    ASSERT_EQ(::symlink("/dev/full", tree_.path("devices/platform/vhci_hcd.0/detach").c_str()), 0);
    VhciFileResult full = kernel_.writeDetach(VhciLayout::Multiple, "0");
    EXPECT_EQ(full.failedStep, VhciFileStep::Transfer);
    EXPECT_EQ(full.error, ENOSPC);
}

TEST_F(LinuxVhciKernelFiles, DriverDirectoryMustBeARealDirectory)
{
    EXPECT_FALSE(kernel_.driverPresent()); // no drivers directory at all
    // Three entries that must not count: a directory with another name, a plain file whose name
    // starts with vhci_hcd, and a link with the exact name that leads to a real directory.
    tree_.mkdir("bus/platform/drivers/usb");
    tree_.write("bus/platform/drivers/vhci_hcd_file", "");
    tree_.mkdir("elsewhere/vhci_hcd");
    ASSERT_EQ(::symlink(tree_.path("elsewhere/vhci_hcd").c_str(), tree_.path("bus/platform/drivers/vhci_hcd").c_str()),
              0);
    EXPECT_FALSE(kernel_.driverPresent());
    // A real directory with a suffix after vhci_hcd is enough, so the name is not compared for
    // equality.
    tree_.mkdir("bus/platform/drivers/vhci_hcd.x");
    EXPECT_TRUE(kernel_.driverPresent());
}

TEST_F(LinuxVhciKernelFiles, ControllerIsAccessibleOnlyWithAllThreeFiles)
{
    tree_.write("devices/platform/vhci_hcd.0/attach", "");
    tree_.write("devices/platform/vhci_hcd.0/detach", "");
    EXPECT_FALSE(kernel_.controllerAccessible(VhciLayout::Multiple));
    // An empty file suffices here, though readStatus would report a failure on it: the check does
    // not depend on content.
    tree_.write("devices/platform/vhci_hcd.0/status", "");
    EXPECT_TRUE(kernel_.controllerAccessible(VhciLayout::Multiple));
    EXPECT_FALSE(kernel_.controllerAccessible(VhciLayout::Single));
}

// Opening is all a test may do with the real implementation: loading
// would go to the machine's own kernel.
TEST_F(LinuxVhciKernelFiles, ModuleFilesAreOpenedWithoutFollowingLinksAndDescribed)
{
    // Names are put together without needing the files; neither directory exists yet at this
    // point.
    EXPECT_EQ(kernel_.moduleFileName(ModuleSource::WorkingDirectory, KernelModule::UsbipCore),
              tree_.path("cwd/usbip-core.ko"));
    EXPECT_EQ(kernel_.moduleFileName(ModuleSource::SystemDirectory, KernelModule::VhciHcd),
              tree_.path("system/lib/modules/vhci-hcd.ko"));
    EXPECT_FALSE(kernel_.moduleFileExists(ModuleSource::WorkingDirectory, KernelModule::UsbipCore));

    ModuleFileInfo info;
    int error = 0;
    EXPECT_EQ(kernel_.openModuleFile(ModuleSource::WorkingDirectory, KernelModule::UsbipCore, info, error), -1);
    EXPECT_EQ(error, ENOENT);

    // The literal is split because a hex escape takes every hex digit that follows, and the E of
    // ELF is one. The length 6 counts 0x7f, the three letters and the two last bytes.
    tree_.write("cwd/usbip-core.ko", std::string("\x7f"
                                                 "ELF\x02\x01",
                                                 6));
    // Sets the mode explicitly so that the value expected below does not depend on the umask of
    // the test run.
    ASSERT_EQ(::chmod(tree_.path("cwd/usbip-core.ko").c_str(), 0640), 0);
    EXPECT_TRUE(kernel_.moduleFileExists(ModuleSource::WorkingDirectory, KernelModule::UsbipCore));
    int fd = kernel_.openModuleFile(ModuleSource::WorkingDirectory, KernelModule::UsbipCore, info, error);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(info.regular);
    EXPECT_EQ(info.ownerUid, static_cast<std::uint32_t>(::geteuid()));
    // Only the permission bits are reported; the file type is told by info.regular instead.
    EXPECT_EQ(info.mode, 0640u);
    EXPECT_EQ(info.size, 6u);
    // A descriptor returned by openModuleFile belongs to the caller, who gives it back through
    // closeModuleFile.
    kernel_.closeModuleFile(fd);

    // Giving a file to another user normally needs root, so the foreign owner is checked only
    // then.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(tree_.path("cwd/usbip-core.ko").c_str(), 65534, 65534), 0);
        fd = kernel_.openModuleFile(ModuleSource::WorkingDirectory, KernelModule::UsbipCore, info, error);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(info.ownerUid, 65534u);
        kernel_.closeModuleFile(fd);
    }

    // A planted link is not followed, even to a good file.
    ASSERT_EQ(::symlink(tree_.path("cwd/usbip-core.ko").c_str(), tree_.path("cwd/vhci-hcd.ko").c_str()), 0);
    // A link counts as existing even though opening it fails with ELOOP, so a true result does not
    // promise that the open will work.
    EXPECT_TRUE(kernel_.moduleFileExists(ModuleSource::WorkingDirectory, KernelModule::VhciHcd));
    EXPECT_EQ(kernel_.openModuleFile(ModuleSource::WorkingDirectory, KernelModule::VhciHcd, info, error), -1);
    EXPECT_EQ(error, ELOOP);

    // A planted pipe is opened without waiting for a writer, and is no regular file.
    tree_.mkdir("system/lib/modules");
    ASSERT_EQ(::mkfifo(tree_.path("system/lib/modules/usbip-core.ko").c_str(), 0644), 0);
    // A blocking read-only open of a pipe would hang until a writer came. Since the open succeeds
    // here, callers have to look at info.regular before using the descriptor.
    fd = kernel_.openModuleFile(ModuleSource::SystemDirectory, KernelModule::UsbipCore, info, error);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(info.regular);
    kernel_.closeModuleFile(fd);
}

TEST(LinuxVhciKernelPaths, ModuleNamesOfTheSystemPlaces)
{
    // Uses the default paths, where the working directory prefix is empty and the name stays
    // relative. Only names are asked for, so the machine's own files are not touched.
    LinuxVhciKernel k;
    EXPECT_EQ(k.moduleFileName(ModuleSource::WorkingDirectory, KernelModule::UsbipCore), "usbip-core.ko");
    EXPECT_EQ(k.moduleFileName(ModuleSource::WorkingDirectory, KernelModule::VhciHcd), "vhci-hcd.ko");
    EXPECT_EQ(k.moduleFileName(ModuleSource::SystemDirectory, KernelModule::UsbipCore),
              "/system/lib/modules/usbip-core.ko");
    EXPECT_EQ(k.moduleFileName(ModuleSource::SystemDirectory, KernelModule::VhciHcd),
              "/system/lib/modules/vhci-hcd.ko");
}

TEST(LinuxVhciKernelDebugSwitch, CommandsCarryTheTagAndTheValue)
{
    // The command is only built as text here; nothing is run.
    const char* snoop = "/sys/module/usbcore/parameters/usbfs_snoop";
    EXPECT_EQ(LinuxVhciKernel::debugSwitchCommand(true, "run7", snoop),
              "logger 'bcui debug on run7, 1';echo \"Y\" > /sys/module/usbcore/parameters/usbfs_snoop");
    EXPECT_EQ(LinuxVhciKernel::debugSwitchCommand(false, "run7", snoop),
              "logger 'bcui debug off run7, 0';echo \"N\" > /sys/module/usbcore/parameters/usbfs_snoop");
    // A single quote cannot be escaped inside single quotes in a shell. It becomes '\'' instead:
    // close the quoting, add an escaped quote, open it again, so it's turns into it'\''s.
    EXPECT_EQ(LinuxVhciKernel::debugSwitchCommand(true, "it's", snoop),
              "logger 'bcui debug on it'\\''s, 1';echo \"Y\" > /sys/module/usbcore/parameters/usbfs_snoop");
}

TEST_F(LinuxVhciKernelFiles, DebugSwitchWritesTheSnoopParameterAndNoTagRunsAsShell)
{
    // Starts at N so that the Y read back below must come from the call.
    tree_.write("module/usbcore/parameters/usbfs_snoop", "N\n");
    const std::string marker = tree_.path("injected");
    // Would create the marker file if the tag reached the shell unquoted.
    const std::string hostile = "x\"; touch " + marker + "; \"'; touch " + marker + "; '$(touch " + marker + ")";
    int error = -1;
    EXPECT_TRUE(kernel_.setUsbfsSnoop(true, hostile, error));
    EXPECT_EQ(error, 0);
    EXPECT_EQ(tree_.read("module/usbcore/parameters/usbfs_snoop"), "Y\n");
    // The tag tries to leave double quotes, leave single quotes and use command substitution; any
    // one of them taking effect would leave the marker behind.
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_TRUE(kernel_.setUsbfsSnoop(false, "tag", error));
    EXPECT_EQ(tree_.read("module/usbcore/parameters/usbfs_snoop"), "N\n");
}

TEST(LinuxVhciKernelRelease, ComesFromTheRunningKernel)
{
    LinuxVhciKernel k;
    std::string release;
    int error = -1;
    // The release depends on the machine running the test, so only its form is checked, not its
    // value.
    ASSERT_TRUE(k.kernelRelease(release, error));
    int major = 0;
    int minor = 0;
    EXPECT_TRUE(VhciKernel::parseKernelRelease(release, major, minor)) << release;
    EXPECT_GT(major, 0);
}

// One release string with all that is expected from it. When parsed is false, major and minor are
// the values the parser must leave behind, and layout is what follows from them.
struct ReleaseCase {
    const char* release;
    bool parsed;
    int major;
    int minor;
    VhciLayout layout;
};

TEST(VhciKernelHelpers, ReleaseGivesVersionAndLayout)
{
    // The layout changes between 4.12 and 4.13. "10.0.1" has a minor below 13 and still gives
    // Multiple, so the major number has to be weighed first, and as a number. The eleven-digit
    // major does not fit an int and is refused instead of wrapping.
    const ReleaseCase cases[] = {
        {"5.10.110", true, 5, 10, VhciLayout::Multiple},
        {"4.12.14", true, 4, 12, VhciLayout::Single},
        {"4.13.0", true, 4, 13, VhciLayout::Multiple},
        {"5.15.0-91-generic", true, 5, 15, VhciLayout::Multiple},
        {"6.18.44-fc-v4775", true, 6, 18, VhciLayout::Multiple},
        {"3.18", true, 3, 18, VhciLayout::Single},
        {"10.0.1", true, 10, 0, VhciLayout::Multiple},
        {"5", false, 0, 0, VhciLayout::Single},
        {"five.ten", false, 0, 0, VhciLayout::Single},
        {"", false, 0, 0, VhciLayout::Single},
        {"99999999999.1", false, 0, 0, VhciLayout::Single},
    };
    for (const ReleaseCase& c : cases) {
        // Starting from -1 shows that a failed parse sets both numbers to 0, which layoutFor then
        // maps to Single.
        int major = -1;
        int minor = -1;
        EXPECT_EQ(VhciKernel::parseKernelRelease(c.release, major, minor), c.parsed) << c.release;
        EXPECT_EQ(major, c.major) << c.release;
        EXPECT_EQ(minor, c.minor) << c.release;
        EXPECT_EQ(VhciKernel::layoutFor(major, minor), c.layout) << c.release;
    }
}

TEST(VhciKernelHelpers, AttachSpeedForEachDeviceSpeed)
{
    // The result is not simply the input plus one: 3 gives 5, and larger values up to 255 stay at
    // 5.
    const std::pair<std::uint8_t, std::uint32_t> cases[] = {{0, 1}, {1, 2}, {2, 3}, {3, 5}, {4, 5}, {255, 5}};
    for (auto [wire, speed] : cases)
        EXPECT_EQ(VhciKernel::attachSpeedFor(wire), speed) << int(wire);
}

TEST(VhciKernelHelpers, AttachAndDetachLines)
{
    std::string line;
    ASSERT_TRUE(VhciKernel::attachLine(3, 17, 4, 3, line));
    EXPECT_EQ(line, "3 17 4 3");
    // The largest values of a signed and an unsigned 32-bit integer must be printed in full,
    // without turning negative. 255 is the highest port accepted here.
    ASSERT_TRUE(VhciKernel::attachLine(255, 2147483647, 4294967295u, 5, line));
    EXPECT_EQ(line, "255 2147483647 4294967295 5");
    // Port 256 would reach the kernel as port 0: refused.
    line = "unchanged";
    EXPECT_FALSE(VhciKernel::attachLine(256, 17, 4, 3, line));
    // A refusal leaves the output as it was, unlike readStatus, which empties its text on failure.
    EXPECT_EQ(line, "unchanged");
    // Detaching needs the port alone, and the line is returned directly with no success flag.
    EXPECT_EQ(VhciKernel::detachLine(3), "3");
    EXPECT_EQ(VhciKernel::detachLine(15), "15");
}

} // namespace
