/*
 * Plays the kernel's end of a usbip connection over one socket: sends submit and unlink commands,
 * matches the replies to the requests in flight and hands each result to whoever awaits it.
 * Replies are read by one thread at a time, either the receive thread or a caller inside await,
 * and the reading_ flag passes that turn around. Requests, results and state sit under mutex_,
 * whole messages are sent under writeLock_, and start and close exclude each other through
 * closeLock_. Once gone_ is set, by a bad reply, a closed peer or close, every request in flight
 * is given back as gone and new ones are refused. An optional second thread enumerates the device
 * through the same submit and await calls that tests use.
 */
#include "support/KernelStandInDevice.h"

#include "base/ByteReader.h"
#include "support/FdIo.h"
#include "support/UsbipMessages.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr std::uint8_t kGetDescriptor = 6;
constexpr std::uint8_t kSetConfiguration = 9;
constexpr std::uint8_t kDescDevice = 1;
constexpr std::uint8_t kDescConfiguration = 2;
constexpr std::uint8_t kDescString = 3;
constexpr std::size_t kMaxConfigurations = 8; // as many as the USB core reads

// Cuts the result at 255 characters. The arguments go straight to snprintf, so their types must
// match the format exactly.
template <typename... Args> std::string text(const char* fmt, Args... args)
{
    char buf[256];
    std::snprintf(buf, sizeof buf, fmt, args...);
    return buf;
}

// Little-endian: bytes 20 01 (hex) give 0x0120. There is no bounds check, so the caller must know
// that at + 1 lies inside the vector.
std::uint16_t le16(const std::vector<std::uint8_t>& d, std::size_t at)
{
    return static_cast<std::uint16_t>(d[at] | (d[at + 1] << 8));
}

StandInUrbResult goneResult()
{
    StandInUrbResult r;
    r.outcome = StandInUrbResult::Outcome::DeviceGone;
    r.status = -108; // -ESHUTDOWN
    return r;
}

} // namespace

// The direction comes from bit 7 of the request type, so 0x80 reads and 0x00 writes. For a write,
// submit replaces the buffer length by the size of outData.
StandInUrb StandInUrb::control(const usbip::SetupPacket& setup, std::vector<std::uint8_t> outData)
{
    StandInUrb u;
    u.type = Type::Control;
    u.endpoint = 0;
    u.in = (setup.requestType & 0x80) != 0;
    u.setup = setup.toBytes();
    u.bufferLength = setup.length;
    u.outData = std::move(outData);
    return u;
}

StandInUrb StandInUrb::bulkIn(std::uint8_t endpoint, std::uint32_t length)
{
    StandInUrb u;
    u.type = Type::Bulk;
    // Drops the direction bit of an endpoint address: 0x81 and 0x01 both become endpoint 1, and
    // the direction travels in the in flag alone.
    u.endpoint = endpoint & 0x0f;
    u.in = true;
    u.bufferLength = length;
    return u;
}

StandInUrb StandInUrb::bulkOut(std::uint8_t endpoint, std::vector<std::uint8_t> data)
{
    StandInUrb u;
    u.type = Type::Bulk;
    u.endpoint = endpoint & 0x0f;
    u.in = false;
    u.outData = std::move(data);
    return u;
}

StandInUrb StandInUrb::interruptIn(std::uint8_t endpoint, std::uint32_t length, std::int32_t interval)
{
    StandInUrb u = bulkIn(endpoint, length);
    u.type = Type::Interrupt;
    u.interval = interval;
    return u;
}

StandInUrb StandInUrb::isoIn(std::uint8_t endpoint, std::vector<std::uint32_t> packetLengths)
{
    StandInUrb u;
    u.type = Type::Isochronous;
    u.endpoint = endpoint & 0x0f;
    u.in = true;
    u.transferFlags = usbip::URB_ISO_ASAP;
    u.interval = 1;
    // Summed before the vector is moved away below; three packets of 192 bytes make a buffer of
    // 576.
    for (std::uint32_t l : packetLengths)
        u.bufferLength += l;
    u.isoPacketLengths = std::move(packetLengths);
    return u;
}

// The packet lengths fix the offsets while submit takes the buffer length from data, so data
// should hold as many bytes as the lengths add up to.
StandInUrb StandInUrb::isoOut(std::uint8_t endpoint, std::vector<std::uint32_t> packetLengths,
                              std::vector<std::uint8_t> data)
{
    StandInUrb u = isoIn(endpoint, std::move(packetLengths));
    u.in = false;
    u.outData = std::move(data);
    return u;
}

// Takes over the descriptor: close() is what closes it. Nothing is read or sent until start() or a
// first submit.
KernelStandInDevice::KernelStandInDevice(int socketFd, std::uint32_t devid, std::uint32_t speed,
                                         std::shared_ptr<std::atomic<std::uint32_t>> seqnums, Options options)
    : fd_(socketFd), devid_(devid), speed_(speed), seqnums_(std::move(seqnums)), options_(options)
{
}

KernelStandInDevice::~KernelStandInDevice()
{
    close();
}

// Does nothing on a second call or after close(). Both threads are created under closeLock_, so
// close() finds either none of them or all that will ever run.
void KernelStandInDevice::start()
{
    std::lock_guard<std::mutex> g(closeLock_);
    if (started_ || closed_)
        return;
    started_ = true;
    receiveThread_ = std::thread(&KernelStandInDevice::receiveThreadRoutine, this);
    if (options_.enumerate)
        enumerationThread_ = std::thread(&KernelStandInDevice::enumerationThreadRoutine, this);
}

// Holds closeLock_ to the end, so a second caller returns only once the first has finished. It
// joins both threads and so must not run on either of them, which also means that neither may
// destroy the device.
void KernelStandInDevice::close()
{
    std::lock_guard<std::mutex> g(closeLock_);
    if (closed_)
        return;
    closed_ = true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Marked gone before the shutdown, so that a message cut off by it is not recorded as a
        // drop. A device dropped earlier keeps its Dropped state.
        if (!gone_)
            goneLocked(State::Closed);
    }
    // Wakes a receive or a send blocked on the socket; the threads then end.
    ::shutdown(fd_, SHUT_RDWR);
    if (receiveThread_.joinable())
        receiveThread_.join();
    {
        // A waiter still reading is done with the socket before it closes.
        std::unique_lock<std::mutex> lock(mutex_);
        // Set here as well because the receive thread may never have been started. From now on
        // await starts no new read, and the wait below lets a running one finish.
        readEnded_ = true;
        changed_.wait(lock, [&] { return !reading_; });
    }
    // Joined without mutex_ held, as the thread needs it to finish. It cannot hang: its pending
    // request was given back as gone, and a further submit returns 0.
    if (enumerationThread_.joinable())
        enumerationThread_.join();
    // Waits for a send in progress, so the descriptor number is not closed and reused under it.
    // Later sends see fdClosed_ and fail.
    std::lock_guard<std::mutex> w(writeLock_);
    ::close(fd_);
    fdClosed_ = true;
}

// The counter is shared through the pointer given at construction. Zero is skipped because submit
// and unlink return it for failure: with the counter at 0xffffffff the first step wraps to 0 and
// the second gives 1.
std::uint32_t KernelStandInDevice::nextSeqnum()
{
    std::uint32_t s = seqnums_->fetch_add(1) + 1;
    if (s == 0)
        s = seqnums_->fetch_add(1) + 1;
    return s;
}

// Returns the sequence number to await, or 0 if the device is already gone. A failed send still
// returns the number: the drop gives the request back, and await then reports the device as gone.
std::uint32_t KernelStandInDevice::submit(const StandInUrb& request)
{
    InFlight f;
    f.urb = request;
    StandInUrb& u = f.urb;
    if (!u.in)
        u.bufferLength = static_cast<std::uint32_t>(u.outData.size());
    // Packets lie end to end in the buffer: lengths 100, 200 and 50 get offsets 0, 100 and 300.
    std::uint32_t offset = 0;
    for (std::uint32_t l : u.isoPacketLengths) {
        f.descriptors.push_back({offset, l, 0, 0});
        offset += l;
    }
    usbip::HeaderBasic base{usbip::CMD_SUBMIT, 0, devid_, u.in ? usbip::DIR_IN : usbip::DIR_OUT, u.endpoint};
    usbip::CmdSubmit body;
    body.transferFlags = u.transferFlags | (u.in ? usbip::URB_DIR_IN : 0);
    body.transferBufferLength = u.bufferLength;
    body.startFrame = u.startFrame;
    body.numberOfPackets = static_cast<std::uint32_t>(f.descriptors.size());
    body.interval = u.interval;
    if (u.type == StandInUrb::Type::Control)
        body.setup = u.setup;
    std::vector<std::uint8_t> bytes;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Checked under the same lock as the insertion below, so a request is either refused here
        // or found by goneLocked. None can be left without a result.
        if (gone_)
            return 0;
        base.seqnum = nextSeqnum();
        std::span<const std::uint8_t> out;
        if (!u.in)
            out = u.outData;
        bytes = usbip::buildCmdSubmit(base, body, out, f.descriptors);
        // Recorded before it is sent, so that no reply can come first.
        inFlight_.emplace(base.seqnum, std::move(f));
        // Stays listed until await hands out the result; this is how await tells a pending request
        // from one that is unknown or already claimed.
        unclaimed_.insert(base.seqnum);
    }
    // Sent without mutex_, so replies can still be taken in while a full socket blocks the send.
    // Concurrent submits may therefore reach the wire out of sequence order.
    if (!sendAll(bytes))
        drop(text("sending CMD_SUBMIT %u failed", base.seqnum));
    return base.seqnum;
}

// Returns the unlink's own sequence number, for awaitUnlinkReply, or 0 if the device is gone or
// the request is no longer in flight. The request itself stays in flight until one of the two
// replies arrives.
std::uint32_t KernelStandInDevice::unlink(std::uint32_t seqnum)
{
    std::uint32_t own;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (gone_ || inFlight_.count(seqnum) == 0)
            return 0;
        own = nextSeqnum();
        pendingUnlinks_[own] = seqnum;
    }
    // The kernel sends an unlink with direction and endpoint 0.
    std::vector<std::uint8_t> bytes = usbip::buildCmdUnlink({usbip::CMD_UNLINK, own, devid_, 0, 0}, seqnum);
    if (!sendAll(bytes))
        drop(text("sending CMD_UNLINK %u failed", own));
    return own;
}

// The caller reads replies itself when nobody else does, handling those of other requests too,
// until its own result is there. Gives nothing on a timeout, after which the same number may be
// awaited again, and nothing at once for a number never submitted or already claimed.
std::optional<StandInUrbResult> KernelStandInDevice::await(std::uint32_t seqnum, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (givenBack_.count(seqnum) || !unclaimed_.count(seqnum))
            break;
        // Rounded up, so that 0.3 ms left becomes a poll of 1 ms and not a poll of 0 that would
        // end the wait early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        // The cap keeps the value within an int; a longer wait simply goes round the loop again.
        // The return value can be ignored, since readEnded_ records the end of the stream.
        if (!reading_ && !readEnded_)
            readOneReply(lock, static_cast<int>(std::min<long long>(left.count(), 60000)));
        else
            changed_.wait_until(lock, deadline);
    }
    auto it = givenBack_.find(seqnum);
    if (it == givenBack_.end())
        return std::nullopt;
    StandInUrbResult r = std::move(it->second);
    givenBack_.erase(it);
    unclaimed_.erase(seqnum);
    return r;
}

// Never reads the socket itself, so the receive thread or another waiter must take the reply in.
// Ends early when the unlink is no longer pending, as after the device has gone. The status is
// kept and can be asked for again.
std::optional<std::int32_t> KernelStandInDevice::awaitUnlinkReply(std::uint32_t unlinkSeqnum,
                                                                  std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, timeout,
                      [&] { return unlinkReplies_.count(unlinkSeqnum) || !pendingUnlinks_.count(unlinkSeqnum); });
    auto it = unlinkReplies_.find(unlinkSeqnum);
    if (it == unlinkReplies_.end())
        return std::nullopt;
    return it->second;
}

// On a timeout the request stays in flight and its number is lost to the caller; use submit, await
// and unlink where it has to be cancelled.
std::optional<StandInUrbResult> KernelStandInDevice::transfer(const StandInUrb& urb, std::chrono::milliseconds timeout)
{
    std::uint32_t seq = submit(urb);
    if (seq == 0)
        return goneResult();
    return await(seq, timeout);
}

// Blocks until all n bytes are there, the peer closes or the socket is shut down. got is valid on
// failure too, which lets the caller tell a clean end (0) from a message cut short.
bool KernelStandInDevice::readExact(std::uint8_t* buf, std::size_t n, std::size_t& got)
{
    got = 0;
    while (got < n) {
        ssize_t r = ::read(fd_, buf + got, n - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

bool KernelStandInDevice::sendAll(const std::vector<std::uint8_t>& bytes)
{
    std::lock_guard<std::mutex> w(writeLock_);
    if (fdClosed_)
        return false;
    return writeAll(fd_, bytes.data(), bytes.size());
}

// Keeps replies flowing while no test is waiting. It polls without holding the turn and then reads
// only if no waiter has taken the turn meanwhile.
void KernelStandInDevice::receiveThreadRoutine()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return !reading_ || readEnded_; });
        if (readEnded_)
            return;
        // Waits for a reply without the turn, so that a waiter can take it.
        lock.unlock();
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, -1);
        lock.lock();
        if (ready < 0 && errno != EINTR) {
            readEnded_ = true;
            if (!gone_)
                goneLocked(State::Closed);
            return;
        }
        // A waiter may have read the data since the poll, so this looks with a timeout of 0 and
        // does not block on an empty socket. An interrupted poll also comes through here and just
        // goes round again.
        if (!reading_ && !readEnded_ && !readOneReply(lock, 0))
            return;
    }
}

// Call with the lock held and reading_ false. The lock is released during the socket work, and
// reading_ keeps other readers out so that messages are not split between threads. Returns false
// once the stream has ended for good.
bool KernelStandInDevice::readOneReply(std::unique_lock<std::mutex>& lock, int timeoutMs)
{
    reading_ = true;
    lock.unlock();
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, timeoutMs);
    // A timeout or a failed poll counts as "more to come"; only handleReply can end the stream
    // here.
    const bool more = ready <= 0 || handleReply();
    lock.lock();
    reading_ = false;
    if (!more) {
        readEnded_ = true;
        // A drop has already set gone_ with its own state, so Closed is recorded only when the
        // peer ended the connection between two messages.
        if (!gone_)
            goneLocked(State::Closed);
    }
    changed_.notify_all();
    return more;
}

// Returns false when nothing further may be read: the peer closed or the device was dropped. After
// a bad message the start of the next one is unknown, so reading cannot resume.
bool KernelStandInDevice::handleReply()
{
    std::uint8_t raw[usbip::kHeaderSize];
    std::size_t got = 0;
    if (!readExact(raw, sizeof raw, got)) {
        // No bytes at all is an ordinary close by the peer; part of a header is a drop.
        if (got > 0)
            drop(text("received pdu size is %zu, should be %zu", got, sizeof raw));
        return false;
    }
    ByteReader in(raw, sizeof raw);
    usbip::Header h;
    usbip::parseHeader(in, h);
    switch (h.base.command) {
    case usbip::RET_SUBMIT:
        return handleRetSubmit(h);
    case usbip::RET_UNLINK:
        handleRetUnlink(h);
        return true;
    default:
        drop(text("unknown pdu %u", h.base.command));
        return false;
    }
}

// Reads the rest of the message without mutex_, checking each part before using it. The result is
// published only once the whole reply has passed.
bool KernelStandInDevice::handleRetSubmit(const usbip::Header& h)
{
    const std::uint32_t seq = h.base.seqnum;
    InFlight f;
    bool known = false;
    {
        // Taken out first, as the kernel picks up the request before it reads the rest.
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = inFlight_.find(seq);
        if (it != inFlight_.end()) {
            f = std::move(it->second);
            inFlight_.erase(it);
            known = true;
        }
    }
    if (!known) {
        drop(text("cannot find a urb of seqnum %u", seq));
        return false;
    }
    // The request has left inFlight_, so goneLocked would miss it. Its result must be stored here,
    // or its waiter would sit out the full timeout.
    auto fail = [&](const std::string& reason) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            givenBack_[seq] = goneResult();
        }
        drop(reason);
        return false;
    };
    const StandInUrb& u = f.urb;
    const usbip::RetSubmit& r = h.retSubmit;
    const std::uint32_t dir = u.in ? usbip::DIR_IN : usbip::DIR_OUT;
    if (h.base.direction != dir || h.base.ep != u.endpoint)
        return fail(text("RET_SUBMIT %u has direction %u endpoint %u, the request had direction %u endpoint %u", seq,
                         h.base.direction, h.base.ep, dir, static_cast<unsigned>(u.endpoint)));
    // Checked before the data vector is sized, so a reply cannot make it larger than the buffer
    // asked for.
    if (r.actualLength > u.bufferLength)
        return fail(text("RET_SUBMIT %u reports %u bytes for a buffer of %u", seq, r.actualLength, u.bufferLength));
    // A request without packets may be answered with a count of 0 or with kNoIsoPackets.
    const bool noPackets = f.descriptors.empty() && r.numberOfPackets == usbip::kNoIsoPackets;
    if (r.numberOfPackets != f.descriptors.size() && !noPackets)
        return fail(
            text("RET_SUBMIT %u has %u packets, the request had %zu", seq, r.numberOfPackets, f.descriptors.size()));

    StandInUrbResult result;
    result.status = r.status;
    result.actualLength = r.actualLength;
    result.startFrame = r.startFrame;
    result.errorCount = r.errorCount;
    std::size_t got = 0;
    // Only IN replies carry data. For OUT the actual length just counts the bytes the device took,
    // and none follow.
    if (u.in && r.actualLength > 0) {
        result.data.resize(r.actualLength);
        if (!readExact(result.data.data(), result.data.size(), got))
            return fail(text("RET_SUBMIT %u: %zu of %u in data bytes received", seq, got, r.actualLength));
    }
    if (!f.descriptors.empty()) {
        std::vector<std::uint8_t> raw(f.descriptors.size() * usbip::kIsoDescriptorSize);
        if (!readExact(raw.data(), raw.size(), got))
            return fail(text("RET_SUBMIT %u: %zu of %zu descriptor bytes received", seq, got, raw.size()));
        ByteReader in(raw.data(), raw.size());
        std::uint64_t total = 0;
        for (const usbip::IsoPacketDescriptor& asked : f.descriptors) {
            usbip::IsoPacketDescriptor d;
            usbip::parseIsoDescriptor(in, d);
            // The kernel takes offset and length from the reply: anything
            // else than the request's would misplace the data.
            if (d.offset != asked.offset || d.length != asked.length)
                return fail(text("RET_SUBMIT %u: packet at %u/%u, the request had %u/%u", seq, d.offset, d.length,
                                 asked.offset, asked.length));
            if (d.actualLength > d.length)
                return fail(text("RET_SUBMIT %u: packet of %u bytes holds %u", seq, d.length, d.actualLength));
            total += d.actualLength;
            result.isoPackets.push_back(d);
        }
        // For IN this also keeps the copies below inside the received data, as they advance by the
        // same lengths.
        if (total != r.actualLength)
            return fail(text("total length of iso packets %llu not equal to actual length of buffer %u",
                             static_cast<unsigned long long>(total), r.actualLength));
        if (u.in) {
            // The data arrives without the gaps of short packets and is spread to the packet
            // offsets here. With three packets of 100 bytes holding 100, 40 and 100, 240 bytes
            // arrive; the last packet's start at 140 and go to 200, and 140 to 199 stay zero. The
            // result's data is then as long as the buffer, not as actualLength.
            std::vector<std::uint8_t> laidOut(u.bufferLength);
            std::size_t from = 0;
            for (const usbip::IsoPacketDescriptor& d : result.isoPackets) {
                std::copy_n(result.data.begin() + static_cast<std::ptrdiff_t>(from), d.actualLength,
                            laidOut.begin() + d.offset);
                from += d.actualLength;
            }
            result.data = std::move(laidOut);
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    givenBack_[seq] = std::move(result);
    changed_.notify_all();
    return true;
}

// A reply to an unknown unlink is only noted and the connection goes on, unlike an unknown
// RET_SUBMIT, which drops the device.
void KernelStandInDevice::handleRetUnlink(const usbip::Header& h)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = pendingUnlinks_.find(h.base.seqnum);
    if (it == pendingUnlinks_.end()) {
        notes_.push_back(text("cannot find the pending unlink %u", h.base.seqnum));
        return;
    }
    const std::uint32_t target = it->second;
    pendingUnlinks_.erase(it);
    unlinkReplies_[h.base.seqnum] = h.retUnlink.status;
    auto f = inFlight_.find(target);
    // The normal reply won the race: its result stands, and the unlink status is still recorded
    // for awaitUnlinkReply.
    if (f == inFlight_.end()) {
        notes_.push_back(text("the urb (seqnum %u) was already given back", target));
    } else {
        // From here on a RET_SUBMIT for this request finds no match and drops the device.
        inFlight_.erase(f);
        StandInUrbResult r;
        r.outcome = StandInUrbResult::Outcome::Unlinked;
        r.status = h.retUnlink.status;
        givenBack_[target] = std::move(r);
    }
    changed_.notify_all();
}

// Takes mutex_ itself, so call it without the lock. Only the first reason is kept. The shutdown
// wakes blocked reads and sends, but the descriptor stays open until close().
void KernelStandInDevice::drop(const std::string& reason)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (gone_)
            return;
        dropReason_ = reason;
        goneLocked(State::Dropped);
    }
    ::shutdown(fd_, SHUT_RDWR);
}

// Call with mutex_ held and gone_ still false. Unclaimed numbers are left alone, so await can
// still fetch the results given back here; clearing the pending unlinks ends the waits for their
// replies.
void KernelStandInDevice::goneLocked(State state)
{
    gone_ = true;
    state_ = state;
    for (auto& [seq, f] : inFlight_)
        givenBack_[seq] = goneResult();
    inFlight_.clear();
    pendingUnlinks_.clear();
    changed_.notify_all();
}

void KernelStandInDevice::setState(State s)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A device that is gone keeps its final state, even if enumeration reports progress late.
    if (!gone_)
        state_ = s;
    changed_.notify_all();
}

KernelStandInDevice::State KernelStandInDevice::state() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

// Also true when enumeration failed or the device was closed or dropped meanwhile, so check
// state() afterwards.
bool KernelStandInDevice::waitEnumerated(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return state_ != State::Attached && state_ != State::Addressed; });
}

bool KernelStandInDevice::waitGone(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return gone_.load(); });
}

std::string KernelStandInDevice::dropReason() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return dropReason_;
}

std::string KernelStandInDevice::enumerationError() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return enumerationError_;
}

std::vector<std::string> KernelStandInDevice::notes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return notes_;
}

// Empty until the full 18-byte read has passed its checks.
std::vector<std::uint8_t> KernelStandInDevice::deviceDescriptor() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return deviceDescriptor_;
}

// Filled in one step after every configuration has been read, so a failure part way leaves it
// empty.
std::vector<std::vector<std::uint8_t>> KernelStandInDevice::configurations() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return configurations_;
}

std::map<std::uint8_t, std::vector<std::uint8_t>> KernelStandInDevice::strings() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return strings_;
}

std::uint8_t KernelStandInDevice::configurationValue() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return configurationValue_;
}

// ---- enumeration, as the USB core does it for a new device ----

void KernelStandInDevice::enumerationThreadRoutine()
{
    // Runs without mutex_, which its transfers need. The outcome is recorded only if the device is
    // still there.
    bool ok = enumerate();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!gone_)
        state_ = ok ? State::Configured : State::EnumerationFailed;
    changed_.notify_all();
}

// Returns an empty string on success, else the error text. The descriptor type goes in the high
// byte of the value and the index in the low one: configuration 1 is 0x0201.
std::string KernelStandInDevice::controlIn(std::uint8_t type, std::uint8_t index, std::uint16_t langId,
                                           std::uint16_t length, std::vector<std::uint8_t>& out, const char* what)
{
    usbip::SetupPacket s{0x80, kGetDescriptor, static_cast<std::uint16_t>((type << 8) | index), langId, length};
    return controlStep(StandInUrb::control(s), out, what);
}

// One enumeration request with its timeout. out is changed only on success, and a short reply
// counts as success, so callers check the size themselves.
std::string KernelStandInDevice::controlStep(const StandInUrb& urb, std::vector<std::uint8_t>& out, const char* what)
{
    std::uint32_t seq = submit(urb);
    if (seq == 0)
        return text("%s, device gone", what);
    std::optional<StandInUrbResult> r = await(seq, options_.enumerationStepTimeout);
    if (!r) {
        // The USB core gives up on the request and cancels it.
        if (unlink(seq) != 0)
            await(seq, options_.enumerationStepTimeout);
        return text("%s, timed out", what);
    }
    if (r->outcome != StandInUrbResult::Outcome::Completed)
        return text("%s, device gone", what);
    if (r->status < 0)
        return text("%s, error %d", what, r->status);
    out = std::move(r->data);
    return {};
}

// Each step needs the one before it: address, full device descriptor, configurations, strings,
// then the choice of a configuration. The first failure is stored for enumerationError() and ends
// the run; string failures are passed over.
bool KernelStandInDevice::enumerate()
{
    auto failed = [&](const std::string& why) {
        std::lock_guard<std::mutex> lock(mutex_);
        enumerationError_ = why;
        return false;
    };
    std::vector<std::uint8_t> d;
    std::string error = controlIn(kDescDevice, 0, 0, 64, d, "device descriptor read/64");
    if (!error.empty())
        return failed(error);
    // Asks for 64 bytes but needs only the first 8, as the whole descriptor is read again below.
    if (d.size() < 8 || d[1] != kDescDevice)
        return failed(text("device descriptor read/64, error %d", -71));
    // The controller answers SET_ADDRESS itself; the device is addressed now.
    addressed_ = true;
    setState(State::Addressed);

    error = controlIn(kDescDevice, 0, 0, 18, d, "device descriptor read/all");
    if (!error.empty())
        return failed(error);
    // These 18 bytes are relied on below for the configuration count at 17 and in readStrings for
    // the string indexes at 14 to 16.
    if (d.size() < 18 || d[0] < 18 || d[1] != kDescDevice)
        return failed(text("device descriptor read/all, error %d", -71));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        deviceDescriptor_ = d;
    }
    // A device that claims 10 configurations has its first 8 read.
    const std::size_t count = std::min<std::size_t>(d[17], kMaxConfigurations);
    if (count == 0)
        return failed("no configurations");
    std::vector<std::vector<std::uint8_t>> configs;
    for (std::size_t i = 0; i < count; ++i) {
        std::vector<std::uint8_t> head;
        const auto index = static_cast<std::uint8_t>(i);
        error = controlIn(kDescConfiguration, index, 0, 9, head, "unable to read config descriptor");
        if (!error.empty())
            return failed(error);
        if (head.size() < 9 || head[1] != kDescConfiguration)
            return failed(text("config index %zu descriptor is invalid", i));
        // The 9-byte head gives the total length at bytes 2 and 3: 20 00 (hex) asks for 32 bytes
        // next. A claim below 9 still asks for 9.
        std::uint16_t total = std::max<std::uint16_t>(le16(head, 2), 9);
        std::vector<std::uint8_t> whole;
        error = controlIn(kDescConfiguration, index, 0, total, whole, "unable to read config descriptor/all");
        if (!error.empty())
            return failed(error);
        if (whole.size() < 9)
            return failed(text("config index %zu descriptor too short", i));
        // A configuration shorter than it claims is kept with a note; only one under 9 bytes fails
        // the enumeration.
        if (whole.size() < total) {
            std::lock_guard<std::mutex> lock(mutex_);
            notes_.push_back(text("config index %zu descriptor too short (expected %u, got %zu)", i,
                                  static_cast<unsigned>(total), whole.size()));
        }
        configs.push_back(std::move(whole));
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        configurations_ = configs;
    }
    readStrings(d);

    // Selects the first configuration by the value in its byte 5, not by its index. The checks
    // above guarantee at least one configuration of 9 bytes or more.
    const std::uint8_t value = configs.front()[5];
    std::vector<std::uint8_t> none;
    usbip::SetupPacket set{0x00, kSetConfiguration, value, 0, 0};
    error = controlStep(StandInUrb::control(set), none, "can't set config");
    if (!error.empty())
        return failed(error);
    std::lock_guard<std::mutex> lock(mutex_);
    configurationValue_ = value;
    return true;
}

void KernelStandInDevice::readStrings(const std::vector<std::uint8_t>& device)
{
    // Product, manufacturer, serial number, in the order the USB core caches them.
    const std::uint8_t wanted[] = {device[15], device[14], device[16]};
    // Index 0 means the device has no such string; with all three at 0 even the language list is
    // not asked for.
    if (wanted[0] == 0 && wanted[1] == 0 && wanted[2] == 0)
        return;
    std::vector<std::uint8_t> languages;
    // Four bytes are the two-byte descriptor head and one language code. Every string is then read
    // in that first language.
    if (!controlIn(kDescString, 0, 0, 255, languages, "string descriptor 0 read").empty() || languages.size() < 4)
        return;
    const std::uint16_t langId = le16(languages, 2);
    for (std::uint8_t index : wanted) {
        std::vector<std::uint8_t> s;
        // Stored as received, descriptor head included, under its index. Two fields that share an
        // index read it twice and leave one entry.
        if (index != 0 && controlIn(kDescString, index, langId, 255, s, "string descriptor read").empty()) {
            std::lock_guard<std::mutex> lock(mutex_);
            strings_[index] = std::move(s);
        }
    }
    // A failed string read leaves the device without that string; it is no error.
}
