#pragma once
// The USB device bridge on Linux, through vhci_hcd: each device bound to us
// gets a free vhci port and a socket pair; the kernel receives one end via
// the attach file and we speak usbip on the other. This class attaches and
// detaches and runs the threads; the kernel's requests become wire messages
// for the device's server in UsbipRequestTranslator, the server's answers
// become the replies the kernel waits for in UsbipReplier.
// The kernel is reached only through a VhciKernel (the system's by default).
//
// Threads: made, started, stopped and deleted on the main thread, where the
// debug switch runs too. Inside: one receive thread per attached device's
// socket (usbipRxThreadRoutine) and the transmit thread
// (driverTxThreadRoutine), which alone attaches, detaches and starts the
// receive threads. Transfer answers are replied to on the thread that
// delivers them (deliverAnswer).

#include "base/WorkerThread.h"
#include "base/WorkerThreads.h"
#include "driver/AttachedDeviceTable.h"
#include "driver/ClientDriverCore.h"
#include "driver/PendingRequestTable.h"
#include "driver/UsbipChannel.h"
#include "driver/UsbipReplier.h"
#include "driver/UsbipRequestTranslator.h"
#include "driver/VhciKernel.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

class Application;

class LinuxClientDriver : public ClientDriverCore {
public:
    struct Options {
        // How long stop lets the transmit thread detach the bound devices
        // before it shuts every device socket down.
        std::chrono::milliseconds stopGrace{5000};
    };

    // The program's bridge: the host the application made for it, the
    // system's kernel interface.
    LinuxClientDriver(std::unique_ptr<BridgeHost> host, bool daemonMode);
    // A bridge over any host and kernel interface (both not owned, both
    // must outlive the bridge).
    LinuxClientDriver(BridgeHost& host, VhciKernel& kernel, Options options);
    LinuxClientDriver(BridgeHost& host, VhciKernel& kernel);
    // Stops a bridge that still runs, then releases its records.
    ~LinuxClientDriver() override;

    // ---- ClientDriver ----
    bool start(Application* application) override;
    void stop() override;
    void handleSetDriverDebugLevel(wxThreadEvent& event) override;
    // Writes the usbip reply on the calling thread (a connection's receive
    // thread, or a receive thread here for a local answer) instead of the
    // transmit thread's: the one departure from that thread answering alone.
    void deliverAnswer(MessagePtr msg, std::uint16_t connectionId) override;

    // Attaches the device of a bind acknowledgement; the port, or a negative
    // number on failure. Transmit thread.
    int bindDevice(const ProtocolMessage& ack, std::uint16_t connectionId);
    // A free port for a Linux attach speed, VhciPortFinder::kNoFreePort or
    // -1; the full controller is logged once per device that waits for a port.
    int usbip_vhci_get_free_port(std::uint32_t attachSpeed, bool reportNoFreePort = true);
    // Detaches the device of an unbind acknowledgement. Transmit thread.
    void handleDeviceUnbindAckMsg(const ProtocolMessage& ack, std::uint16_t connectionId);
    // Detaches a device and drops its bound-device entry; a number whose
    // detach failed stays taken. Transmit thread.
    void detachDevice(const AttachedDeviceTable::Key& key);
    // A connection closed: detaches what is still attached of it, then frees
    // its local addresses. Transmit thread.
    void releaseConnection(std::uint16_t connectionId);

protected:
    // The bridge's state as a subclass may read it from any thread: the
    // flags are atomic, the tables and rxThreads_ take their own locks,
    // rxChannels_ is guarded by rxThreadsLock_; the kernel version is set
    // before start returns.
    std::atomic<bool> running_{false}; // written on the main thread only
    int kernelMajor_ = 0;
    int kernelMinor_ = 0;
    WorkerThreads rxThreads_;
    std::mutex rxThreadsLock_;
    // The sockets the receive threads serve, for a stop to shut.
    std::list<std::weak_ptr<UsbipChannel>> rxChannels_;
    AttachedDeviceTable attached_;
    PendingRequestTable pending_;

private:
    // Starts the receive thread of a device's socket; false (logged) when
    // no thread can be had. Transmit thread.
    bool startReceiveThread(const std::shared_ptr<UsbipChannel>& channel);
    void usbipRxThreadRoutine(std::shared_ptr<UsbipChannel> channel);

    void driverTxThreadRoutine();
    void attachFromBindAck(const ProtocolMessage& ack, std::uint16_t connectionId);
    void refuseSuperSpeed(const ProtocolMessage& ack, std::uint16_t connectionId);

    void shutdownChannels();
    void joinReceiveThreads();

    std::unique_ptr<VhciKernel> ownedKernel_;
    VhciKernel& kernel_;
    const Options options_;
    // Kept as the bridge is made with it; nothing here acts on it.
    const bool daemonMode_ = false;
    // After the tables they use.
    UsbipReplier replier_;
    UsbipRequestTranslator translator_;

    VhciLayout layout_ = VhciLayout::Single;

    WorkerThread txThread_;
    std::mutex txEndLock_;
    std::condition_variable txEnded_;
    bool txDone_ = false; // guarded by txEndLock_
    // Devices whose last bind found every port taken (transmit thread only):
    // their full controller has been logged.
    std::set<AttachedDeviceTable::Key> waitingForPort_;
};
