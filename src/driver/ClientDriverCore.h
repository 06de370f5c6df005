#pragma once
// The USB device bridge's core, shared by all platforms. It holds the per-type
// handler table for the platform driver's messages (most go out to the
// device's connection, a few end here), the queue of server answers for
// the platform driver, the local address table, the bound-device map, and
// the thread-event handlers for stopping, for a lost connection and for the
// kernel device monitor asking which device it sees.
//
// The constructor registers its thread-event handlers with the application object
// (main thread); destruction unbinds them. handleDriverRxMsg runs on the
// platform driver's receive threads, driverTxPut on any thread,
// driverTxBlockingTake on the platform driver's transmit thread; the tables
// take their own locks. Event handlers run on the main thread.
// Lock order: the bound-device lock before the driver-send lock, the
// connection manager's map lock and the connection-list lock, never the
// reverse; the address table's lock is taken alone.

#include "base/BoundedQueue.h"
#include "connection/ClientDriver.h"
#include "driver/BridgeHost.h"
#include "driver/LocalAddressTable.h"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

class ClientDriverCore : public ClientDriver {
public:
    // A handler of one driver message type.
    using MessageHandler = void (ClientDriverCore::*)(MessagePtr message, std::uint16_t connectionId);
    using EventHandler = void (ClientDriverCore::*)(wxThreadEvent& event);

    struct EventBinding {
        int id;
        EventHandler handler;
    };

    static constexpr std::uint8_t kUnknownDriverVersion = 255;
    // The most server answers (and local answers) the driver-send queue
    // holds. A put beyond it waits for room while the platform driver takes
    // from the queue (its server then waits for this client's reads), and is
    // dropped with a log line when nothing takes. Attach, detach and
    // connection-closed entries are always queued.
    static constexpr std::size_t kMaxQueuedAnswers = 4096;
    static constexpr std::size_t kHandlerCount = 255; // types 0..254; 255 has none

    // A remote device: its address on its server and the server's connection.
    struct DeviceKey {
        std::uint32_t address = 0;
        std::uint16_t connectionId = 0;
        bool operator==(const DeviceKey&) const = default;
    };
    struct DeviceKeyHash {
        std::size_t operator()(const DeviceKey& k) const { return std::hash<std::uint32_t>()(k.address); }
    };

    // One entry of the driver-send queue. A null message tells the
    // transmit thread to end.
    struct TxEntry {
        MessagePtr message;
        std::uint16_t connectionId = 0;
    };

    // host is not owned and must outlive the bridge.
    explicit ClientDriverCore(BridgeHost& host);
    // The bridge owns the host.
    explicit ClientDriverCore(std::unique_ptr<BridgeHost> host);
    // Unbinds the handlers (harmless when already unbound); what is still
    // queued goes with the queue.
    ~ClientDriverCore() override;
    ClientDriverCore(const ClientDriverCore&) = delete;
    ClientDriverCore& operator=(const ClientDriverCore&) = delete;

    // ---- ClientDriver ----
    void beforeUnbind(std::uint32_t address) override;
    void handleDriverCommand(wxThreadEvent& event) override;
    int boundDeviceCount() override;
    void driverTxPut(MessagePtr msg, std::uint16_t connectionId) override;
    // Without a connection id only the local handlers can act on a message;
    // one that needs routing finds no connection and is freed.
    void handleDriverRxMsg(MessagePtr msg) override;

    // Dispatches a message of the platform driver by its type byte. Any thread.
    void handleDriverRxMsg(MessagePtr msg, std::uint16_t connectionId);

    // Waits for the next entry of the driver-send queue (transmit thread).
    TxEntry driverTxBlockingTake();
    // Whether a put into a full queue waits for room (a transmit thread is
    // taking) or drops its answer; off by default and again for the stop.
    void setWaitForRoom(bool wait);
    // The local device number of a remote device (see LocalAddressTable).
    std::uint8_t compressAddress(std::uint32_t deviceAddress, std::uint32_t connectionId);
    LocalAddressTable& addressTable() { return addresses_; }

    // ---- bound-device map (values: the platform driver's number) ----
    // Adds the entry unless the key is present; false when it was.
    bool addBoundDevice(const DeviceKey& key, std::uint16_t value);
    void removeBoundDevice(const DeviceKey& key);
    // Under the bound-device lock queues a header-only MSG_DEVICE_UNBIND_ACK
    // for every entry (with the entry's connection id) and empties the map.
    void queueUnbindForEveryBoundDevice();

    // ---- thread-event handlers (main thread) ----
    void handleStopDriver(wxThreadEvent& event);
    void handleConnectionClosed(wxThreadEvent& event);
    void handleOSTtyDeviceAdded(wxThreadEvent& event);
    void handleOSVideoDeviceAdded(wxThreadEvent& event);
    void handleOSDeviceAddedA(wxThreadEvent& event);
    void handleOSDeviceAddedB(wxThreadEvent& event);
    void handleOSDeviceAddedC(wxThreadEvent& event);
    void handleOSAudioCaptureDeviceAdded(wxThreadEvent& event);

    // ---- driver message handlers (receive threads) ----
    void handleHubLoginAck(MessagePtr msg, std::uint16_t connectionId);
    void handleCtrlTransfer(MessagePtr msg, std::uint16_t connectionId);
    void routeDriverMsg(MessagePtr msg, std::uint16_t connectionId);
    void routeIsoTransfer(MessagePtr msg, std::uint16_t connectionId);
    void routeDriverMsg50(MessagePtr msg, std::uint16_t connectionId);
    void routeDriverMsg51(MessagePtr msg, std::uint16_t connectionId);
    void handleDriverPlatformMsg(MessagePtr msg, std::uint16_t connectionId);

protected:
    // Hook for MSG_DRIVER_53; drops the message here.
    virtual void handlePlatformMsg(MessagePtr msg, std::uint16_t connectionId);
    BridgeHost& host() { return host_; }
    void unbindEvents();
    // The trace line of a message on its way to the platform driver.
    void traceToDriver(const ProtocolMessage& message);

private:
    // A friend peer in the test tree, not protected: platform parts need none of these, only tests read them.
    friend class ClientDriverCoreInternals;

    // The ten bindings of construction, in binding order.
    static const std::array<EventBinding, 10>& eventTable();
    // The handler of a driver message type, null for types without one.
    MessageHandler handlerFor(std::uint8_t type) const;
    // Answers waiting in the driver-send queue, counted against kMaxQueuedAnswers.
    std::size_t queuedAnswers();
    // A copy of the bound-device map.
    std::vector<std::pair<DeviceKey, std::uint16_t>> boundDevices();
    std::uint8_t driverVersion() const;

    void setHandlerTable();
    // Entries counted against kMaxQueuedAnswers.
    static bool isBoundedEntry(const MessagePtr& msg);
    void bindEvents();
    // The server's version bytes of a live connection; false when it is gone.
    bool serverVersion(std::uint16_t connectionId, std::array<std::uint8_t, 3>& version);
    void answerOsDevice(wxThreadEvent& event, int answerId);

    std::unique_ptr<BridgeHost> ownedHost_;
    BridgeHost& host_;
    std::array<MessageHandler, kHandlerCount> handlers_{};
    bool eventsBound_ = false;

    mutable std::mutex versionLock_;
    std::uint8_t driverVersion_ = kUnknownDriverVersion;
    std::condition_variable driverLogin_; // notified by each hub-login answer

    std::mutex boundLock_;
    std::unordered_map<DeviceKey, std::uint16_t, DeviceKeyHash> boundDevices_;

    // Answers count against the bound; attach, detach, closed and the end
    // marker are exempt.
    struct TxWeigh {
        QueueWeight operator()(const TxEntry& e) const
        {
            const bool bounded = isBoundedEntry(e.message);
            return {!bounded, bounded, 0};
        }
    };
    // Drops until a transmit thread takes (setWaitForRoom).
    BoundedQueue<TxEntry, TxWeigh> txQueue_{kMaxQueuedAnswers, SIZE_MAX, QueueBound::WhenFull::Drop,
                                            QueueBound::Retell::AfterTake};

    LocalAddressTable addresses_;
};
