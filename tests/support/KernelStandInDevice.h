#pragma once
// The kernel's side of usbip for one device attached to the stand-in
// controller, on the stand-in's own copy of the attached socket. Like the
// kernel it sends CMD_SUBMIT and CMD_UNLINK, enumerates the device on its
// own (GET_DESCRIPTOR device with 64 bytes, then the address is set locally
// and never sent, device descriptor with 18 bytes, each configuration with
// 9 bytes then whole, the strings, SET_CONFIGURATION), and checks every
// reply as strictly as the kernel does. A reply the kernel would not take
// (unknown command or sequence number, direction or endpoint not those of
// the request, more data than the request's buffer, a packet count (other
// than 0 or the no-packets marker for a plain request) or
// packet descriptors that do not match the request, iso actual lengths that
// do not add up) drops the device: the socket is shut down, every request
// in flight is given back as DeviceGone, and dropReason() says why. An
// RET_UNLINK for an unknown unlink is only noted, as the kernel does.
// Sequence numbers come from a counter shared by every device of one
// virtual hub.
// Threads: a receive thread reads replies; an enumeration thread plays the
// USB core. Tests call submit/unlink/await from any thread; close() ends
// both threads and may be called from any thread except those two.

#include "driver/UsbipProtocol.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

// One request as a test or the USB core hands it to the stand-in.
struct StandInUrb {
    enum class Type { Control, Bulk, Interrupt, Isochronous };
    Type type = Type::Bulk;
    std::uint8_t endpoint = 0; // endpoint number, 0..15
    bool in = false;
    std::uint32_t transferFlags = 0; // URB_DIR_IN is added for in requests
    std::uint32_t bufferLength = 0;  // the request's buffer; out requests send outData
    std::array<std::uint8_t, 8> setup{};
    std::vector<std::uint8_t> outData;
    std::vector<std::uint32_t> isoPacketLengths; // slots one after the other from offset 0
    std::int32_t startFrame = 0;
    std::int32_t interval = 0;

    static StandInUrb control(const usbip::SetupPacket& setup, std::vector<std::uint8_t> outData = {});
    static StandInUrb bulkIn(std::uint8_t endpoint, std::uint32_t length);
    static StandInUrb bulkOut(std::uint8_t endpoint, std::vector<std::uint8_t> data);
    static StandInUrb interruptIn(std::uint8_t endpoint, std::uint32_t length, std::int32_t interval = 4);
    static StandInUrb isoIn(std::uint8_t endpoint, std::vector<std::uint32_t> packetLengths);
    static StandInUrb isoOut(std::uint8_t endpoint, std::vector<std::uint32_t> packetLengths,
                             std::vector<std::uint8_t> data);
};

struct StandInUrbResult {
    enum class Outcome {
        Completed,  // given back by its RET_SUBMIT
        Unlinked,   // given back by the RET_UNLINK of its cancellation
        DeviceGone, // the device was dropped or closed first
    };
    Outcome outcome = Outcome::Completed;
    std::int32_t status = 0;
    std::uint32_t actualLength = 0;
    // In data; for an isochronous request the whole buffer with each packet's
    // bytes moved to its own offset, as the kernel lays them out.
    std::vector<std::uint8_t> data;
    std::int32_t startFrame = 0;
    std::uint32_t errorCount = 0;
    std::vector<usbip::IsoPacketDescriptor> isoPackets;
};

class KernelStandInDevice {
public:
    enum class State {
        Attached,          // port status 005: no address yet
        Addressed,         // 006: enumerating
        Configured,        // enumeration done, SET_CONFIGURATION answered
        EnumerationFailed, // the device answered badly; it stays attached (006)
        Dropped,           // a reply broke the protocol; dropReason() says how
        Closed,            // the peer closed the socket, or close() was called
    };

    struct Options {
        bool enumerate = true;
        // How long the USB core waits for one enumeration request.
        std::chrono::milliseconds enumerationStepTimeout{5000};
    };

    // Takes ownership of socketFd. seqnums is the virtual hub's counter.
    KernelStandInDevice(int socketFd, std::uint32_t devid, std::uint32_t speed,
                        std::shared_ptr<std::atomic<std::uint32_t>> seqnums, Options options);
    ~KernelStandInDevice();
    KernelStandInDevice(const KernelStandInDevice&) = delete;
    KernelStandInDevice& operator=(const KernelStandInDevice&) = delete;

    void start();
    // Shuts the socket down, joins both threads and closes the socket. Idempotent.
    void close();

    // Sends one request; its sequence number, or 0 when the device is gone.
    std::uint32_t submit(const StandInUrb& urb);
    // Sends CMD_UNLINK for a request still in flight; the unlink's own
    // sequence number, or 0 when the request is not in flight or the device is gone.
    std::uint32_t unlink(std::uint32_t seqnum);
    // Waits for a request to be given back; empty on time-out or for a
    // sequence number never sent (or already awaited).
    std::optional<StandInUrbResult> await(std::uint32_t seqnum, std::chrono::milliseconds timeout);
    // Waits for the RET_UNLINK of an unlink; its status.
    std::optional<std::int32_t> awaitUnlinkReply(std::uint32_t unlinkSeqnum, std::chrono::milliseconds timeout);
    // Convenience: submit and await.
    std::optional<StandInUrbResult> transfer(const StandInUrb& urb, std::chrono::milliseconds timeout);

    State state() const;
    // Waits until enumeration has ended (configured, failed, dropped or closed).
    bool waitEnumerated(std::chrono::milliseconds timeout);
    bool waitGone(std::chrono::milliseconds timeout);
    bool addressed() const { return addressed_.load(); }
    bool gone() const { return gone_.load(); }
    std::string dropReason() const;
    std::string enumerationError() const;
    // Kernel information lines about replies taken without harm.
    std::vector<std::string> notes() const;

    std::uint32_t devid() const { return devid_; }
    std::uint32_t speed() const { return speed_; }
    // What enumeration read.
    std::vector<std::uint8_t> deviceDescriptor() const;
    std::vector<std::vector<std::uint8_t>> configurations() const;
    std::map<std::uint8_t, std::vector<std::uint8_t>> strings() const;
    std::uint8_t configurationValue() const;

private:
    struct InFlight {
        StandInUrb urb;
        std::vector<usbip::IsoPacketDescriptor> descriptors;
    };

    void receiveThreadRoutine();
    void enumerationThreadRoutine();
    bool enumerate();
    // One enumeration request; empty when it succeeded, else what went wrong.
    std::string controlIn(std::uint8_t type, std::uint8_t index, std::uint16_t langId, std::uint16_t length,
                          std::vector<std::uint8_t>& out, const char* what);
    std::string controlStep(const StandInUrb& urb, std::vector<std::uint8_t>& out, const char* what);
    void readStrings(const std::vector<std::uint8_t>& device);
    std::uint32_t nextSeqnum();
    bool readExact(std::uint8_t* buf, std::size_t n, std::size_t& got);
    bool sendAll(const std::vector<std::uint8_t>& bytes);
    // Takes one reply off the socket; false ends the receive thread.
    bool handleReply();
    // Holding the read turn (lock held on entry and exit): waits up to
    // timeout for a reply to arrive, takes one, and ends the device when
    // the socket has ended. False once it has.
    bool readOneReply(std::unique_lock<std::mutex>& lock, int timeoutMs);
    bool handleRetSubmit(const usbip::Header& h);
    void handleRetUnlink(const usbip::Header& h);
    void drop(const std::string& reason);
    void goneLocked(State state);
    void setState(State s);

    const int fd_;
    const std::uint32_t devid_;
    const std::uint32_t speed_;
    const std::shared_ptr<std::atomic<std::uint32_t>> seqnums_;
    const Options options_;

    std::mutex writeLock_; // one request at a time on the socket; guards fdClosed_
    bool fdClosed_ = false;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    // Replies are read by whoever holds the read turn: a thread awaiting one
    // takes it itself, as the kernel completes a request in the waiter's
    // wake-up; the receive thread takes it only once a reply is there.
    bool reading_ = false;
    bool readEnded_ = false;
    std::map<std::uint32_t, InFlight> inFlight_;
    std::map<std::uint32_t, StandInUrbResult> givenBack_;
    std::set<std::uint32_t> unclaimed_;                     // sent and not yet taken by await
    std::map<std::uint32_t, std::uint32_t> pendingUnlinks_; // unlink seqnum -> request seqnum
    std::map<std::uint32_t, std::int32_t> unlinkReplies_;
    State state_ = State::Attached;
    std::string dropReason_;
    std::string enumerationError_;
    std::vector<std::string> notes_;
    std::vector<std::uint8_t> deviceDescriptor_;
    std::vector<std::vector<std::uint8_t>> configurations_;
    std::map<std::uint8_t, std::vector<std::uint8_t>> strings_;
    std::uint8_t configurationValue_ = 0;

    std::atomic<bool> addressed_{false};
    std::atomic<bool> gone_{false};
    bool started_ = false;
    bool closed_ = false;
    std::mutex closeLock_;
    std::thread receiveThread_;
    std::thread enumerationThread_;
};
