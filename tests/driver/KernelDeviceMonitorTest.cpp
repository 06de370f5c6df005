// The monitor over a real NETLINK_KOBJECT_UEVENT socket: which datagrams it
// takes, interrupted waits, its stop, its set-up failure; and the reporter
// that queues the events the program's bridge answers.
#include "driver/KernelDeviceMonitor.h"
#include "base/WakeSignal.h"
#include "driver/KernelEventClassifier.h"
#include "driver/LinuxVhciKernel.h"
#include "driver/OsDeviceReporter.h"
#include "events/EventIds.h"
#include "events/OSDeviceAddedPayload.h"
#include "support/TestEventLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <linux/netlink.h>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Keeps every event text the monitor hands on, in order.
class RecordingHandler : public KernelEventHandler {
public:
    void handleKernelEvent(std::string_view eventText) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        texts_.emplace_back(eventText);
        changed_.notify_all();
    }
    // Waits until a text starting with prefix has been handed on.
    bool waitForPrefix(const std::string& prefix, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            for (const std::string& t : texts_)
                if (t.rfind(prefix, 0) == 0)
                    return true;
            return false;
        });
    }
    std::size_t countContaining(const std::string& part)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::size_t n = 0;
        for (const std::string& t : texts_)
            n += t.find(part) != std::string::npos ? 1 : 0;
        return n;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> texts_;
};

// A monitor running on a thread of its own until the test stops it.
class RunningMonitor {
public:
    explicit RunningMonitor(KernelEventHandler& handler) : monitor_(handler)
    {
        thread_ = std::thread([this] {
            monitor_.run(stop_);
            ended_.store(true);
        });
    }
    ~RunningMonitor() { stop(); }

    bool waitUntilWatching(std::chrono::milliseconds timeout)
    {
        auto until = std::chrono::steady_clock::now() + timeout;
        while (!monitor_.watching() && !ended_.load() && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        return monitor_.watching();
    }
    void stop()
    {
        stop_.store(true);
        if (thread_.joinable())
            thread_.join();
    }
    bool watching() const { return monitor_.watching(); }
    bool ended() const { return ended_.load(); }
    pthread_t nativeHandle() { return thread_.native_handle(); }

private:
    KernelDeviceMonitor monitor_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> ended_{false};
    std::thread thread_;
};

// Has the kernel itself send an event ("change@/devices/virtual/net/lo"),
// which follows everything already queued on the monitor's socket. Needs
// root and a writable sysfs.
bool kernelSendsLoopbackChange()
{
    std::ofstream out("/sys/devices/virtual/net/lo/uevent");
    out << "change";
    out.flush();
    return static_cast<bool>(out);
}

constexpr const char* kLoopbackChange = "change@/devices/virtual/net/lo";

// A datagram in the kernel's form for a serial node behind the first
// virtual port, marked so that it is told apart from any real event.
std::string madeUpSerialEvent(const std::string& node)
{
    std::string path = "/devices/platform/vhci_hcd.0/usb1/1-1/1-1:1.0/tty/" + node;
    std::string d = "add@" + path;
    d.push_back('\0');
    for (const std::string& field :
         std::vector<std::string>{"ACTION=add", "DEVPATH=" + path, "SUBSYSTEM=tty", "DEVNAME=" + node}) {
        d += field;
        d.push_back('\0');
    }
    return d;
}

bool isRoot()
{
    return ::geteuid() == 0;
}

TEST(KernelDeviceMonitorSocket, EventsFromLocalSocketsAreIgnoredAndTheKernelsTaken)
{
    if (!isRoot())
        GTEST_SKIP() << "making the kernel send an event needs root";
    RecordingHandler handler;
    RunningMonitor monitor(handler);
    ASSERT_TRUE(monitor.waitUntilWatching(5s));

    // Any local process may send to the monitor's port id (the process id).
    int sender = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    ASSERT_GE(sender, 0) << std::strerror(errno);
    sockaddr_nl own = {};
    own.nl_family = AF_NETLINK;
    ASSERT_EQ(::bind(sender, reinterpret_cast<sockaddr*>(&own), sizeof own), 0) << std::strerror(errno);
    socklen_t ownLength = sizeof own;
    ASSERT_EQ(::getsockname(sender, reinterpret_cast<sockaddr*>(&own), &ownLength), 0);
    EXPECT_NE(own.nl_pid, 0u);

    const std::string node = "ttyACM" + std::to_string(::getpid() % 100000);
    std::string datagram = madeUpSerialEvent(node);
    sockaddr_nl to = {};
    to.nl_family = AF_NETLINK;
    to.nl_pid = static_cast<std::uint32_t>(::getpid());
    ASSERT_EQ(::sendto(sender, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(datagram.size()))
        << std::strerror(errno);
    ::close(sender);

    if (!kernelSendsLoopbackChange())
        GTEST_SKIP() << "sysfs is not writable here; no kernel event to compare with";
    // The kernel's event was queued after the made-up one, so once it has
    // been handed on the made-up one has been looked at.
    ASSERT_TRUE(handler.waitForPrefix(kLoopbackChange, 5s));
    EXPECT_EQ(handler.countContaining(node), 0u);
    EXPECT_TRUE(monitor.watching());
}

TEST(KernelDeviceMonitorSocket, AStreamOfDatagramsDoesNotHoldUpTheStop)
{
    RecordingHandler handler;
    RunningMonitor monitor(handler);
    ASSERT_TRUE(monitor.waitUntilWatching(5s));

    // Local senders keep the monitor's socket full for as long as the test lets them.
    std::atomic<bool> sending{true};
    std::atomic<long> sent{0};
    std::vector<std::thread> senders;
    const std::string datagram = madeUpSerialEvent("ttyACM9");
    for (int i = 0; i < 4; ++i) {
        senders.emplace_back([&] {
            int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
            if (fd < 0)
                return;
            sockaddr_nl to = {};
            to.nl_family = AF_NETLINK;
            to.nl_pid = static_cast<std::uint32_t>(::getpid());
            while (sending.load()) {
                if (::sendto(fd, datagram.data(), datagram.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to),
                             sizeof to) > 0)
                    sent.fetch_add(1);
            }
            ::close(fd);
        });
    }
    auto until = std::chrono::steady_clock::now() + 5s;
    while (sent.load() < 10000 && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();

    // The senders go on for a bounded time whatever happens, so a monitor
    // that only stops once its socket is empty would be seen as a slow stop.
    std::thread stopper([&] {
        auto stopAt = std::chrono::steady_clock::now() + 3s;
        while (!monitor.ended() && std::chrono::steady_clock::now() < stopAt)
            std::this_thread::yield();
        sending.store(false);
    });
    auto stopped = std::chrono::steady_clock::now();
    monitor.stop();
    auto took = std::chrono::steady_clock::now() - stopped;
    stopper.join();
    for (std::thread& t : senders)
        t.join();
    EXPECT_GE(sent.load(), 10000);
    EXPECT_LT(took, 1500ms);
    EXPECT_EQ(handler.countContaining("ttyACM9"), 0u);
}

TEST(KernelDeviceMonitorSocket, AWakeUpDescriptorEndsTheWaitWithTheStop)
{
    RecordingHandler handler;
    // A poll interval no test would wait out: the stop must come from the wake-up.
    KernelDeviceMonitor monitor(handler, std::chrono::hours(1));
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(wake, 0) << std::strerror(errno);
    std::atomic<bool> stop{false};
    std::atomic<bool> ran{false};
    std::thread thread([&] { ran.store(monitor.run(stop, wake)); });
    auto until = std::chrono::steady_clock::now() + 5s;
    while (!monitor.watching() && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    EXPECT_TRUE(monitor.watching());
    stop.store(true);
    const std::uint64_t one = 1;
    EXPECT_EQ(::write(wake, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    thread.join();
    EXPECT_TRUE(ran.load());
    EXPECT_FALSE(monitor.watching());
    ::close(wake);
}

std::atomic<int> signalsTaken{0};

void countSignal(int)
{
    signalsTaken.fetch_add(1);
}

// Counts SIGUSR1 without SA_RESTART, so a wait it interrupts ends with
// EINTR; the previous handler comes back at the end of the scope.
class CountedSignal {
public:
    CountedSignal()
    {
        struct sigaction action = {};
        action.sa_handler = countSignal;
        sigemptyset(&action.sa_mask);
        installed_ = ::sigaction(SIGUSR1, &action, &previous_) == 0;
    }
    ~CountedSignal()
    {
        if (installed_)
            ::sigaction(SIGUSR1, &previous_, nullptr);
    }
    bool installed() const { return installed_; }

private:
    struct sigaction previous_ = {};
    bool installed_ = false;
};

TEST(KernelDeviceMonitorSocket, AnInterruptedWaitIsRetried)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer holds signals back until the wait has ended";
#endif
    CountedSignal signal;
    ASSERT_TRUE(signal.installed());
    RecordingHandler handler;
    RunningMonitor monitor(handler);
    ASSERT_TRUE(monitor.waitUntilWatching(5s));
    // The monitor thread spends its time in poll, so the signals cut its waits short.
    for (int i = 0; i < 5; ++i) {
        int before = signalsTaken.load();
        ASSERT_EQ(::pthread_kill(monitor.nativeHandle(), SIGUSR1), 0);
        auto until = std::chrono::steady_clock::now() + 5s;
        while (signalsTaken.load() == before && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        ASSERT_GT(signalsTaken.load(), before);
    }
    EXPECT_FALSE(monitor.ended());
    EXPECT_TRUE(monitor.watching());
    if (isRoot() && kernelSendsLoopbackChange()) {
        EXPECT_TRUE(handler.waitForPrefix(kLoopbackChange, 5s));
    }
    monitor.stop();
}

TEST(KernelDeviceMonitorSocket, ABoundPortIdIsASetUpFailure)
{
    TestEventLoop::ensureInitialized();
    LogCapture log;
    // Another socket of this process already holds the process id as its port id.
    int holder = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    ASSERT_GE(holder, 0) << std::strerror(errno);
    sockaddr_nl address = {};
    address.nl_family = AF_NETLINK;
    address.nl_pid = static_cast<std::uint32_t>(::getpid());
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);

    RecordingHandler handler;
    KernelDeviceMonitor monitor(handler);
    std::atomic<bool> stop{false};
    EXPECT_FALSE(monitor.run(stop));
    EXPECT_FALSE(monitor.watching());
    ::close(holder);
    wxLog::FlushActive();
    wxString expected = wxString::Format("Error %d binding netlink socket for monitoring kernel events, %s", EADDRINUSE,
                                         std::strerror(EADDRINUSE));
    EXPECT_EQ(log.countContaining(expected, wxLOG_Message), 1u);
}

class KernelDeviceMonitorThread : public EventLoopTest {};

TEST_F(KernelDeviceMonitorThread, TheProgramsMonitorEndsWhenWokenByItsStop)
{
    // Lines that other threads logged earlier must not count as this monitor's.
    TestEventLoop::pumpEvents();
    LogCapture log;
    // Twice, each monitor with a stop of its own, as each controller has.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::atomic<bool> stop{false};
        WakeSignal wake;
        std::thread thread(&linuxMonitoringThreadRoutine, std::cref(stop), wake.fd());
        const std::size_t seen = log.countContaining("Kernel device monitor watching kernel events");
        ASSERT_TRUE(TestEventLoop::pumpUntil(
            [&] { return log.countContaining("Kernel device monitor watching kernel events") > seen; }, 5s));
        // The program's monitor waits without a time-out: only the wake-up
        // of the stop can end this join.
        EXPECT_EQ(log.countContaining("Kernel device monitor stopped"), static_cast<std::size_t>(round));
        stop.store(true);
        wake.raise();
        thread.join();
        TestEventLoop::pumpUntil(
            [&] { return log.countContaining("Kernel device monitor stopped") > static_cast<std::size_t>(round); }, 5s);
        EXPECT_EQ(log.countContaining("Kernel device monitor stopped"), static_cast<std::size_t>(round + 1));
    }
}

class OsDeviceReporting : public EventLoopTest {
protected:
    OsDeviceReporting()
    {
        char pattern[] = "/tmp/os-device-XXXXXX";
        root_ = ::mkdtemp(pattern);
        fs::create_directories(root_ + "/devices/platform/vhci_hcd.0");
        std::ofstream(root_ + "/devices/platform/vhci_hcd.0/status") << "hub port sta spd dev      sockfd local_busid\n"
                                                                        "hs  0000 004 000 00000000 000000 0-0\n"
                                                                        "hs  0003 006 002 00010002 000005 1-1\n";
    }
    ~OsDeviceReporting() override { fs::remove_all(root_); }
    LinuxVhciKernel::Paths paths() const
    {
        LinuxVhciKernel::Paths p;
        p.platformDevices = root_ + "/devices/platform";
        return p;
    }

    class NoVideo : public VideoDeviceProbe {
    public:
        bool probeCapture(const std::string&, std::string&, std::string&) override { return false; }
    };

    std::string root_;
};

TEST_F(OsDeviceReporting, QueuesTheEventWithItsPayloadAndLogsTheDevice)
{
    LogCapture log;
    LinuxVhciKernel kernel(paths());
    NoVideo video;
    KernelEventClassifier classifier(kernel, video);
    OsDeviceReporter reporter(classifier);
    EventRecorder rec({EVENT_OS_TTY_DEVICE_ADDED, EVENT_OS_VIDEO_DEVICE_ADDED, EVENT_OS_AUDIO_CAPTURE_DEVICE_ADDED});

    reporter.handleKernelEvent("remove@/devices/platform/vhci_hcd.0/usb1/1-1/1-1:1.0/tty/ttyACM0");
    reporter.handleKernelEvent("add@/devices/platform/vhci_hcd.0/usb1/1-1/1-1:1.0/video4linux/video0");
    reporter.handleKernelEvent("add@/devices/platform/vhci_hcd.0/usb1/1-1/1-1:1.0/tty/ttyACM0");
    ASSERT_TRUE(rec.waitFor(EVENT_OS_TTY_DEVICE_ADDED));
    TestEventLoop::pumpEvents();
    ASSERT_EQ(rec.size(), 1u);
    OSDeviceAddedPayload p;
    ASSERT_TRUE(rec.payload(0, p));
    EXPECT_EQ(p.deviceName, "/dev/ttyACM0");
    EXPECT_EQ(p.vhciPort, 4);
    EXPECT_EQ(log.countContaining("Kernel device monitor: serial device /dev/ttyACM0, vhciPort 4"), 1u);
}

} // namespace
