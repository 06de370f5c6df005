#pragma once
// The USB side of the fake server: simulated devices served behind the wire
// protocol, written from the protocol's layouts with the fake server's own
// codec. Installed on a FakeServer, it answers the client's use request
// (MSG_DEVICE_BIND_ACK with result, speed and descriptor block), stop-using
// request (MSG_DEVICE_UNBIND_ACK), control transfers (MSG_CTRL_TRANSFER_ACK),
// bulk and interrupt transfers (MSG_BULK_INT_TRANSFER_ACK; transfers the
// device holds are answered when they complete), clear-halt requests
// (MSG_CLEAR_HALT_ACK), cancellations (MSG_UNLINK_ACK) and isochronous
// transfers (MSG_ISO_TRANSFER_ACK in the spread form for type 36,
// MSG_ISO_TRANSFER_ACK_V2 in the packed form for type 77).
// A test may rewrite or drop any answer on its way out (hostile servers).
//
// Threads: the handlers run on the fake server's session threads, held
// transfers complete on whatever thread completed them; every public
// function is thread-safe. The devices and the server must outlive the host
// (it sends through the server's session ids, so a stopped server is fine).

#include "support/FakeServer.h"
#include "support/SimulatedUsbDevice.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class FakeUsbHost {
public:
    struct Options {
        // Bind answers carry the whole 65,553-byte descriptor block and the
        // device name after it, as a full-size answer does; otherwise only
        // the bytes the descriptors fill.
        bool fullBindAnswer = false;
        std::string deviceName = "Loopback Gadget";
    };

    struct Counts {
        std::size_t binds = 0;
        std::size_t unbinds = 0;
        std::size_t control = 0;
        std::size_t bulk = 0;
        std::size_t clearHalts = 0;
        std::size_t unlinks = 0;
        std::size_t iso = 0;
        std::size_t answers = 0; // answers sent (after the filter)
    };

    // Sees every answer before it goes out; may change it. False drops it.
    using AnswerFilter = std::function<bool(FakeMessage& answer)>;
    // Sees every transfer request as it arrives (before it is answered; an unlink once it is done).
    using RequestObserver = std::function<void(int session, const FakeMessage& request)>;

    explicit FakeUsbHost(FakeServer& server);
    FakeUsbHost(FakeServer& server, Options options);
    // Takes the completion handlers off the devices.
    ~FakeUsbHost();
    FakeUsbHost(const FakeUsbHost&) = delete;
    FakeUsbHost& operator=(const FakeUsbHost&) = delete;

    // Serves the device (not owned) at the address.
    void addDevice(std::uint32_t address, SimulatedUsbDevice& device);
    // Installs the handlers on the server.
    void install();

    // The bind result answered to use requests (1: bound).
    void setBindResult(std::int32_t result);
    // The speed byte of bind answers instead of the device's own.
    void setBindSpeed(std::uint8_t speed);
    void setAnswerFilter(AnswerFilter filter);
    void setRequestObserver(RequestObserver observer);
    // Stops answering transfer requests (they are still counted).
    void setSilent(bool silent);
    // Sends a message of the test's own to a session, through the filter.
    bool sendAnswer(int session, FakeMessage answer);

    Counts counts() const;
    bool waitFor(const std::function<bool(const Counts&)>& pred,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

    // Wire message types of the transfer traffic.
    enum : std::uint8_t {
        kUnbindAck = 7,
        kCtrlTransfer = 13,
        kCtrlTransferAck = 14,
        kBulkIntTransfer = 18,
        kBulkIntTransferAck = 19,
        kUseDevice = 25,
        kClearHalt = 26,
        kClearHaltAck = 27,
        kUnlink = 30,
        kUnlinkAck = 31,
        kStopUsingDevice = 35,
        kIsoTransfer = 36,
        kIsoTransferAck = 37,
        kBindAck = 39,
        kIsoTransferAckV2 = 76,
        kIsoTransferV2 = 77,
    };

private:
    struct Held {
        int session = 0;
        std::uint32_t address = 0;
        std::uint32_t requestId = 0;
        std::array<std::uint8_t, 8> context{};
    };

    SimulatedUsbDevice* device(std::uint32_t address) const;
    static std::uint64_t tagOf(std::uint32_t address, std::uint32_t requestId);
    FakeMessage answerTo(const FakeMessage& request, std::uint8_t type) const;
    void count(std::size_t Counts::*field);
    bool serving(int session, const FakeMessage& request, std::size_t Counts::*field);
    void send(int session, FakeMessage answer);
    void completeHeld(std::uint64_t tag, const UsbTransferResult& result);
    void completeHeldAs(int session, const FakeMessage& request, const UsbTransferResult& result);

    void handleUse(FakeServer::Session& s, const FakeMessage& m);
    void handleStopUsing(FakeServer::Session& s, const FakeMessage& m);
    void handleControl(FakeServer::Session& s, const FakeMessage& m);
    void handleBulk(FakeServer::Session& s, const FakeMessage& m);
    void handleClearHalt(FakeServer::Session& s, const FakeMessage& m);
    void handleUnlink(FakeServer::Session& s, const FakeMessage& m);
    void handleIso(FakeServer::Session& s, const FakeMessage& m);

    FakeServer& server_;
    const Options options_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::map<std::uint32_t, SimulatedUsbDevice*> devices_;
    std::map<std::uint64_t, Held> held_;
    std::int32_t bindResult_ = 1;
    int bindSpeed_ = -1;
    bool silent_ = false;
    AnswerFilter filter_;
    RequestObserver observer_;
    Counts counts_;
};
