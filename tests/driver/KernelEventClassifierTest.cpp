// Classification of kernel object events and the virtual port look-up, over
// status files in a directory of the test's own (laid out as sysfs is) and
// a video probe that answers as the test says.
#include "driver/KernelEventClassifier.h"
#include "driver/LinuxVhciKernel.h"
#include "driver/LinuxVideoDeviceProbe.h"
#include "events/EventIds.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Every status file the tests write starts with this heading, so a look-up has to get past a line
// that describes no port. The bus id is the last column.
const char* kStatusHeads = "hub port sta spd dev      sockfd local_busid\n";

// Line of an occupied port: state 006 and the device's bus id at the end. The port is decimal but
// padded with zeros to four digits, so port 15 is written "0015", which a parser that takes a
// leading zero for octal would read as 13.
std::string usedLine(const char* hub, unsigned port, const char* busId)
{
    // Ample for the short names used here: with hub "hs" and a bus id of four characters the line
    // is 38 characters long. A longer one would be cut and lose its newline, which would join it
    // to the next port's line.
    char line[96];
    std::snprintf(line, sizeof line, "%s  %04u 006 003 00010002 000005 %s\n", hub, port, busId);
    return line;
}

// Line of a free port: state 004 and the bus id "0-0", which all free ports share. A look-up must
// therefore never count a match on "0-0" as a device.
std::string freeLine(const char* hub, unsigned port)
{
    char line[96];
    std::snprintf(line, sizeof line, "%s  %04u 004 000 00000000 000000 0-0\n", hub, port);
    return line;
}

// Owns a temporary directory that stands in for sysfs and is deleted with the object. A copy would
// delete the same directory a second time, so copying is ruled out.
class StatusTree {
public:
    StatusTree()
    {
        // mkdtemp replaces the six X in place, so the pattern has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/kernel-events-XXXXXX";
        root_ = ::mkdtemp(pattern);
    }
    ~StatusTree() { fs::remove_all(root_); }
    StatusTree(const StatusTree&) = delete;
    StatusTree& operator=(const StatusTree&) = delete;

    // Makes the missing directories and replaces a file that is already there. The path is
    // relative to the platform devices: "vhci_hcd.0/status" ends up as
    // devices/platform/vhci_hcd.0/status below the root.
    void write(const std::string& rel, const std::string& content) const
    {
        fs::path p = fs::path(root_) / "devices/platform" / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
    }
    // Takes away every controller but keeps the root, so a later write can build the tree anew for
    // the same kernel object.
    void clear() const { fs::remove_all(fs::path(root_) / "devices"); }
    LinuxVhciKernel::Paths paths() const
    {
        LinuxVhciKernel::Paths p;
        // Must stay the directory that write fills, or the kernel object would look where no
        // status file is ever put.
        p.platformDevices = root_ + "/devices/platform";
        p.platformDrivers = root_ + "/bus/platform/drivers";
        return p;
    }

private:
    std::string root_;
};

// Answers for chosen node paths; every other node cannot be opened.
class FakeVideoProbe : public VideoDeviceProbe {
public:
    struct Answer {
        std::string card;
        std::string busInfo;
    };
    // Keyed by the full node path, such as "/dev/video0". A test may add entries after the
    // classifier has been built.
    std::map<std::string, Answer> captureNodes;
    // Paths of all queries in call order, failed ones included, so that a test can also prove that
    // no query was made.
    std::vector<std::string> probed;

    bool probeCapture(const std::string& path, std::string& card, std::string& busInfo) override
    {
        // Noted before the look-up, otherwise a node without an answer would leave no trace.
        probed.push_back(path);
        auto it = captureNodes.find(path);
        if (it == captureNodes.end())
            return false;
        // The output strings are touched only on success, the same rule the test of
        // LinuxVideoDeviceProbe checks with its "unchanged" strings.
        card = it->second.card;
        busInfo = it->second.busInfo;
        return true;
    }
};

class KernelEventClassification : public ::testing::Test {
protected:
    // Members are built in the order of their declaration: the tree must exist before kernel_
    // takes its paths, and kernel_ and video_ before classifier_. The status file is written only
    // afterwards, so these tests count on it being read at the look-up and not at construction.
    KernelEventClassification() : kernel_(tree_.paths()), classifier_(kernel_, video_)
    {
        // One device on port 3 of the first controller, bus id 1-1.
        tree_.write("vhci_hcd.0/status",
                    std::string(kStatusHeads) + freeLine("hs", 0) + usedLine("hs", 3, "1-1") + freeLine("ss", 8));
        video_.captureNodes["/dev/video0"] = {"USB Camera", "usb-vhci_hcd.0-1"};
    }

    StatusTree tree_;
    LinuxVhciKernel kernel_;
    FakeVideoProbe video_;
    KernelEventClassifier classifier_;
};

// Event text up to the interface directory of device 1-1; the tests append the node's part, such
// as "/tty/ttyACM0".
constexpr const char* kDevice = "add@/devices/platform/vhci_hcd.0/usb1/1-1/1-1:1.0";

struct Case {
    const char* name;
    std::string eventText;
    int eventId; // 0: nothing is reported
    const char* deviceName;
    // Kernel port plus 1, which keeps 0 free for "no port known".
    std::uint16_t vhciPort;
};

// The expected port 4 comes from the fixture's status file: the path names vhci_hcd.0 and bus id
// 1-1, the line of 1-1 has port 3, and 3 + 1 = 4. Behind a hub the directory right after usb1
// counts, so 1-1.2 is looked up as 1-1 as well. The device name differs by kind: the node path for
// serial, path, card and bus info joined by blanks for video, and the whole event text for sound
// capture.
TEST_F(KernelEventClassification, ReportsOnlyAddedNodesOfTheThreeKindsBehindAnInstanceController)
{
    const std::string tty = std::string(kDevice) + "/tty/ttyACM0";
    // Needs a name of its own because one case keeps its c_str(), which must stay valid until the
    // loop has ended.
    const std::string capture = std::string(kDevice) + "/sound/card1/pcmC1D0c";
    const std::vector<Case> cases = {
        {"serial node", tty, EVENT_OS_TTY_DEVICE_ADDED, "/dev/ttyACM0", 4},
        {"serial node behind a hub on the port",
         "add@/devices/platform/vhci_hcd.0/usb1/1-1/1-1.2/1-1.2:1.0/tty/ttyACM1", EVENT_OS_TTY_DEVICE_ADDED,
         "/dev/ttyACM1", 4},
        {"video capture node", std::string(kDevice) + "/video4linux/video0", EVENT_OS_VIDEO_DEVICE_ADDED,
         "/dev/video0 USB Camera usb-vhci_hcd.0-1", 4},
        {"video metadata node", std::string(kDevice) + "/video4linux/video1", 0, "", 0},
        {"sound capture node, whole text", capture, EVENT_OS_AUDIO_CAPTURE_DEVICE_ADDED, capture.c_str(), 4},
        {"sound playback node", std::string(kDevice) + "/sound/card1/pcmC1D0p", 0, "", 0},
        {"sound control node", std::string(kDevice) + "/sound/card1/controlC1", 0, "", 0},
        {"sound card with a two-character directory", std::string(kDevice) + "/sound/card10/pcmC10D0c", 0, "", 0},
        {"removed", "remove@/devices/platform/vhci_hcd.0/usb1/1-1/1-1:1.0/tty/ttyACM0", 0, "", 0},
        {"bound", "bind@/devices/platform/vhci_hcd.0/usb1/1-1/1-1:1.0", 0, "", 0},
        {"changed", "change@/devices/platform/vhci_hcd.0/usb1/1-1/1-1:1.0/tty/ttyACM0", 0, "", 0},
        {"real host controller", "add@/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/tty/ttyACM0", 0, "", 0},
        {"controller without an instance suffix", "add@/devices/platform/vhci_hcd/usb1/1-1/1-1:1.0/tty/ttyACM0", 0, "",
         0},
        {"other node under the controller", std::string(kDevice) + "/input/input5", 0, "", 0},
        {"empty", "", 0, "", 0},
        {"action only", "add@", 0, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<OsDeviceReport> r = classifier_.classify(c.eventText);
        // These cases must leave before the checks below, which dereference the report.
        if (c.eventId == 0) {
            EXPECT_FALSE(r.has_value());
            continue;
        }
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->eventId, c.eventId);
        EXPECT_EQ(r->payload.deviceName, wxString(c.deviceName));
        EXPECT_EQ(r->payload.vhciPort, c.vhciPort);
    }
}

// The third event names a video node too, but its controller has no instance suffix, so it has to
// be turned down before the probe is asked. The last one is asked about and gets no answer, which
// still leaves its path in the record.
TEST_F(KernelEventClassification, OnlyVideoNodesAreQueriedWithTheirDevicePath)
{
    classifier_.classify(std::string(kDevice) + "/tty/ttyACM0");
    classifier_.classify(std::string(kDevice) + "/sound/card1/pcmC1D0c");
    classifier_.classify("add@/devices/platform/vhci_hcd/usb1/1-1/1-1:1.0/video4linux/video0");
    EXPECT_TRUE(video_.probed.empty());
    classifier_.classify(std::string(kDevice) + "/video4linux/video1");
    EXPECT_EQ(video_.probed, std::vector<std::string>{"/dev/video1"});
}

// A missing port does not suppress the report. Both ways to miss it are tried: first there is no
// status file at all, then there is one that lists only another bus id, 1-2.
TEST_F(KernelEventClassification, ADeviceWithoutAStatusLineIsReportedOnPortZero)
{
    tree_.clear();
    std::optional<OsDeviceReport> r = classifier_.classify(std::string(kDevice) + "/tty/ttyACM0");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->payload.vhciPort, 0);

    tree_.write("vhci_hcd.0/status", std::string(kStatusHeads) + usedLine("hs", 2, "1-2"));
    r = classifier_.classify(std::string(kDevice) + "/tty/ttyACM0");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->payload.vhciPort, 0);
}

struct PortCase {
    const char* name;
    const char* eventText;
    std::uint8_t port;
};

// Needs no video probe and no classifier object, since the look-up is a static function that takes
// the kernel.
class VhciPortLookup : public ::testing::Test {
protected:
    VhciPortLookup() : kernel_(tree_.paths())
    {
        // The first controller lists ports 0-7 (hs) and 8-15 (ss); "status.1"
        // lists the second controller's ports 16-31. The second controller's
        // own directory has no status file, as on the kernel.
        tree_.write("vhci_hcd.0/status", std::string(kStatusHeads) + usedLine("hs", 0, "1-11") + freeLine("hs", 1) +
                                             usedLine("hs", 4, "1-1") + usedLine("hs", 5, "11-1") +
                                             usedLine("hs", 7, "1-3") + freeLine("ss", 8) + usedLine("ss", 15, "2-4"));
        // Named after the controller's number but kept in the first controller's directory: an
        // event below vhci_hcd.1 is looked up here.
        tree_.write("vhci_hcd.0/status.1", std::string(kStatusHeads) + freeLine("hs", 16) + usedLine("hs", 17, "3-1") +
                                               usedLine("ss", 24, "4-1"));
        // The tree makes directories only along with a file, so this one brings the second
        // controller's directory into being.
        tree_.write("vhci_hcd.1/uevent", "DRIVER=vhci_hcd\n");
    }

    StatusTree tree_;
    LinuxVhciKernel kernel_;
};

// The bus id has to equal the whole last column. For 1-1 the file lists 1-11 on port 0, 1-1 on
// port 4 and 11-1 on port 5; a search for the mere text would stop at port 0 and answer 1, while
// the right answer is 4 + 1 = 5. The controller counts too: 1-1 below vhci_hcd.1 gives 0, because
// status.1 does not list it although status does.
TEST_F(VhciPortLookup, PortOfTheLineWhoseLastColumnIsTheBusId)
{
    const std::vector<PortCase> cases = {
        {"whole bus id, not the longer one listed first", "add@/devices/platform/vhci_hcd.0/usb1/1-1/1-1:1.0", 5},
        {"bus id listed only as part of longer ones", "add@/devices/platform/vhci_hcd.0/usb9/1-4/1-4:1.0", 0},
        {"prefix of a listed bus id", "add@/devices/platform/vhci_hcd.0/usb1/1-/x", 0},
        {"port 15 read as decimal, not octal", "add@/devices/platform/vhci_hcd.0/usb2/2-4/2-4:1.0/tty/ttyACM0", 16},
        {"port 7 from a zero-padded column", "add@/devices/platform/vhci_hcd.0/usb1/1-3/1-3:1.0", 8},
        {"second controller through status.1", "add@/devices/platform/vhci_hcd.1/usb3/3-1/3-1:1.0/tty/ttyACM0", 18},
        {"SuperSpeed hub of the second controller", "add@/devices/platform/vhci_hcd.1/usb4/4-1/4-1:1.0", 25},
        {"device of another controller's bus", "add@/devices/platform/vhci_hcd.1/usb1/1-1/1-1:1.0", 0},
        {"controller without a status file", "add@/devices/platform/vhci_hcd.2/usb5/5-1/5-1:1.0", 0},
        {"free ports' placeholder bus id", "add@/devices/platform/vhci_hcd.0/usb0/0-0/x", 0},
        {"path too short for a bus id", "add@/devices/platform/vhci_hcd.0/usb1", 0},
        {"controller name that is no directory", "add@/devices/platform/../usb1/1-1/x", 0},
    };
    for (const PortCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KernelEventClassifier::getVhciPortForDevice(kernel_, c.eventText), c.port);
    }
}

// The result has eight bits and is the port plus 1. Port 254 gives 255, the highest value that
// fits. Port 255 would give 256 and port 256 would give 257, which cut to eight bits is 1, the
// number of port 0; both must come back as 0 instead.
TEST_F(VhciPortLookup, PortsBeyondEightBitsAreNotWrappedOntoLowOnes)
{
    tree_.write("vhci_hcd.0/status.8", std::string(kStatusHeads) + usedLine("hs", 254, "9-1") +
                                           usedLine("hs", 255, "9-2") + usedLine("hs", 256, "9-3"));
    EXPECT_EQ(KernelEventClassifier::getVhciPortForDevice(kernel_, "add@/devices/platform/vhci_hcd.8/usb17/9-1/x"),
              255);
    EXPECT_EQ(KernelEventClassifier::getVhciPortForDevice(kernel_, "add@/devices/platform/vhci_hcd.8/usb17/9-2/x"), 0);
    EXPECT_EQ(KernelEventClassifier::getVhciPortForDevice(kernel_, "add@/devices/platform/vhci_hcd.8/usb17/9-3/x"), 0);
}

TEST(KernelEventText, IsTheFirstStringEndedWithinTheReceivedBytes)
{
    auto bytes = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
    std::string text;
    // The length is given because a view made from the bare literal would end at the first zero
    // byte: 14 + 1, 10 + 1 and 8 + 1 bytes make 35.
    std::vector<std::uint8_t> d = bytes(std::string_view("add@/devices/x\0ACTION=add\0SEQNUM=7\0", 35));
    ASSERT_TRUE(KernelEventClassifier::eventText(d, text));
    EXPECT_EQ(text, "add@/devices/x");

    // Cut off before its zero byte: a partial path is not taken.
    d = bytes("add@/devices/platform/vhci_hcd.0/usb1/1-1/1-1:1.0/video4linux/video1");
    EXPECT_FALSE(KernelEventClassifier::eventText(d, text));
    EXPECT_FALSE(KernelEventClassifier::eventText({}, text));

    // A zero byte at the very start ends an empty text: the call succeeds, and the path behind it
    // is not searched for. Such an empty text is then reported as nothing by classify.
    d = bytes(std::string_view("\0add@/x\0", 8));
    ASSERT_TRUE(KernelEventClassifier::eventText(d, text));
    EXPECT_EQ(text, "");
}

// Three ways to fail: a path that does not exist, a character device that is not a video node, and
// a regular file. None of them may write to the output strings.
TEST(LinuxVideoDeviceProbe, NodesThatCannotBeOpenedOrDoNotCaptureGiveNoAnswer)
{
    LinuxVideoDeviceProbe probe;
    std::string card = "unchanged";
    std::string busInfo = "unchanged";
    EXPECT_FALSE(probe.probeCapture("/dev/no-such-video-node", card, busInfo));
    EXPECT_FALSE(probe.probeCapture("/dev/null", card, busInfo));
    char pattern[] = "/tmp/video-node-XXXXXX";
    // Only the file's name is needed, so the descriptor is closed before the probe opens the path
    // itself.
    int fd = ::mkstemp(pattern);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_FALSE(probe.probeCapture(pattern, card, busInfo));
    ::unlink(pattern);
    EXPECT_EQ(card, "unchanged");
    EXPECT_EQ(busInfo, "unchanged");
}

} // namespace
