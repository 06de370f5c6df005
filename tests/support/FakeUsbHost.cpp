/*
 * Serves USB requests that reach a FakeServer by running them on simulated devices looked up by
 * address. install() puts the handlers into the server's table; on a session's reader thread they
 * count the request, parse its payload, call the device and send the answer through sendAnswer(),
 * where a filter can drop it. A bulk transfer the device cannot finish at once stays in held_
 * until the device's completion callback answers it or an unlink removes it. lock_ guards the
 * shared state and is released before calls into devices, the server, observers or filters, since
 * these may lead back here.
 */
#include "support/FakeUsbHost.h"

#include "base/ByteReader.h"
#include "base/ByteWriter.h"

#include <numeric>

namespace {

// Size to which a full bind answer pads the descriptor block, and the limit to which a longer
// block is cut.
constexpr std::size_t kDescriptorBlock = 65553;

} // namespace

FakeUsbHost::FakeUsbHost(FakeServer& server) : FakeUsbHost(server, Options{}) {}

FakeUsbHost::FakeUsbHost(FakeServer& server, Options options) : server_(server), options_(std::move(options)) {}

// Detaches the callbacks that capture this, so the registered devices must outlive the host. lock_
// is not held for these calls because completeHeld takes it.
FakeUsbHost::~FakeUsbHost()
{
    std::map<std::uint32_t, SimulatedUsbDevice*> devices;
    {
        std::lock_guard<std::mutex> lock(lock_);
        devices = devices_;
    }
    for (auto& [address, d] : devices)
        d->setCompletionHandler(nullptr);
}

void FakeUsbHost::addDevice(std::uint32_t address, SimulatedUsbDevice& device)
{
    {
        std::lock_guard<std::mutex> lock(lock_);
        devices_[address] = &device;
    }
    // Set after the device is listed. The callback may run on whichever thread completes a
    // transfer.
    device.setCompletionHandler([this](std::uint64_t tag, const UsbTransferResult& r) { completeHeld(tag, r); });
}

// The handlers capture this and stay in the server's table, so the server must have stopped
// dispatching before the host is destroyed. Both iso types share one handler, which picks the
// answer's form from the message type.
void FakeUsbHost::install()
{
    server_.setHandler(kUseDevice, [this](FakeServer::Session& s, const FakeMessage& m) { handleUse(s, m); });
    server_.setHandler(kStopUsingDevice,
                       [this](FakeServer::Session& s, const FakeMessage& m) { handleStopUsing(s, m); });
    server_.setHandler(kCtrlTransfer, [this](FakeServer::Session& s, const FakeMessage& m) { handleControl(s, m); });
    server_.setHandler(kBulkIntTransfer, [this](FakeServer::Session& s, const FakeMessage& m) { handleBulk(s, m); });
    server_.setHandler(kClearHalt, [this](FakeServer::Session& s, const FakeMessage& m) { handleClearHalt(s, m); });
    server_.setHandler(kUnlink, [this](FakeServer::Session& s, const FakeMessage& m) { handleUnlink(s, m); });
    server_.setHandler(kIsoTransfer, [this](FakeServer::Session& s, const FakeMessage& m) { handleIso(s, m); });
    server_.setHandler(kIsoTransferV2, [this](FakeServer::Session& s, const FakeMessage& m) { handleIso(s, m); });
}

void FakeUsbHost::setBindResult(std::int32_t result)
{
    std::lock_guard<std::mutex> lock(lock_);
    bindResult_ = result;
}

void FakeUsbHost::setBindSpeed(std::uint8_t speed)
{
    std::lock_guard<std::mutex> lock(lock_);
    bindSpeed_ = speed;
}

void FakeUsbHost::setAnswerFilter(AnswerFilter filter)
{
    std::lock_guard<std::mutex> lock(lock_);
    filter_ = std::move(filter);
}

void FakeUsbHost::setRequestObserver(RequestObserver observer)
{
    std::lock_guard<std::mutex> lock(lock_);
    observer_ = std::move(observer);
}

void FakeUsbHost::setSilent(bool silent)
{
    std::lock_guard<std::mutex> lock(lock_);
    silent_ = silent;
}

FakeUsbHost::Counts FakeUsbHost::counts() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return counts_;
}

// The predicate runs with lock_ held, so it must use the Counts it is given; calling counts() from
// it would deadlock.
bool FakeUsbHost::waitFor(const std::function<bool(const Counts&)>& pred, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, timeout, [&] { return pred(counts_); });
}

SimulatedUsbDevice* FakeUsbHost::device(std::uint32_t address) const
{
    std::lock_guard<std::mutex> lock(lock_);
    auto it = devices_.find(address);
    return it == devices_.end() ? nullptr : it->second;
}

// Address in the upper half, request id in the lower: address 2 and request 5 give
// 0x0000000200000005. The session is not part of the tag, so such a pair must not be pending twice
// at the same time.
std::uint64_t FakeUsbHost::tagOf(std::uint32_t address, std::uint32_t requestId)
{
    return (std::uint64_t(address) << 32) | requestId;
}

// Copies the fields by which a client can match the answer to its request; the payload is left to
// the caller.
FakeMessage FakeUsbHost::answerTo(const FakeMessage& request, std::uint8_t type) const
{
    FakeMessage a;
    a.type = type;
    a.requestId = request.requestId;
    a.context = request.context;
    a.address = request.address;
    return a;
}

void FakeUsbHost::count(std::size_t Counts::*field)
{
    std::lock_guard<std::mutex> lock(lock_);
    ++(counts_.*field);
    changed_.notify_all();
}

// Counts the request and tells whether to serve it.
bool FakeUsbHost::serving(int session, const FakeMessage& request, std::size_t Counts::*field)
{
    // A silent host still counts and observes the request; just the answer is withheld. The
    // observer is called unlocked, so it may use the host's own functions.
    RequestObserver observer;
    bool silent = false;
    {
        std::lock_guard<std::mutex> lock(lock_);
        ++(counts_.*field);
        observer = observer_;
        silent = silent_;
        changed_.notify_all();
    }
    if (observer)
        observer(session, request);
    return !silent;
}

// An answer the filter rejects is not counted. Otherwise the count rises after the send, even a
// failed one, so a test that sees it knows the write has been attempted.
bool FakeUsbHost::sendAnswer(int session, FakeMessage answer)
{
    AnswerFilter filter;
    {
        std::lock_guard<std::mutex> lock(lock_);
        filter = filter_;
    }
    if (filter && !filter(answer))
        return false;
    const bool sent = server_.send(session, answer);
    count(&Counts::answers);
    return sent;
}

void FakeUsbHost::send(int session, FakeMessage answer)
{
    sendAnswer(session, std::move(answer));
}

// ---- use and stop using ----

void FakeUsbHost::handleUse(FakeServer::Session& s, const FakeMessage& m)
{
    // Binding does not go through serving(), so it is answered even when the host is silent, and
    // the request observer is not called.
    count(&Counts::binds);
    SimulatedUsbDevice* d = device(m.address);
    // Stays -1 for an unknown address, whatever setBindResult has chosen.
    std::int32_t result = -1;
    int speed = 0;
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (d)
            result = bindResult_;
        speed = bindSpeed_;
    }
    FakeMessage a = answerTo(m, kBindAck);
    a.requestId = 0;
    ByteWriter w;
    w.u32le(static_cast<std::uint32_t>(result));
    // Result 1 brings the device details; other results are sent as the four result bytes alone.
    if (d && result == 1) {
        // A negative speed selects the device's own.
        w.u8(static_cast<std::uint8_t>(speed >= 0 ? speed : d->options().speed));
        const std::vector<std::uint8_t> block = d->descriptorBlock();
        w.bytes(block.data(), std::min(block.size(), kDescriptorBlock));
        // Padding puts the name at a fixed place: 4 result bytes, 1 speed byte and 65553 block
        // bytes, so it starts at offset 65558. A 100-byte block gets 65453 zeros.
        if (options_.fullBindAnswer) {
            w.zeros(kDescriptorBlock - std::min(block.size(), kDescriptorBlock));
            w.cString(options_.deviceName);
        }
    }
    a.payload = w.take();
    send(s.id(), std::move(a));
}

void FakeUsbHost::handleStopUsing(FakeServer::Session& s, const FakeMessage& m)
{
    // Acknowledged with 0 even for an unknown address; held transfers are left as they are.
    count(&Counts::unbinds);
    FakeMessage a = answerTo(m, kUnbindAck);
    ByteWriter w;
    w.u32le(0);
    a.payload = w.take();
    send(s.id(), std::move(a));
}

// ---- transfers ----

void FakeUsbHost::handleControl(FakeServer::Session& s, const FakeMessage& m)
{
    if (!serving(s.id(), m, &Counts::control))
        return;
    SimulatedUsbDevice* d = device(m.address);
    ByteReader in(m.payload);
    std::array<std::uint8_t, 8> setupBytes{};
    // The setup packet sits at bytes 8 to 15 and out data follows. An unknown device or a payload
    // under 16 bytes gets no answer, though the request has been counted.
    if (!d || !in.skip(8) || !in.bytes(setupBytes.data(), 8))
        return;
    const usbip::SetupPacket setup = usbip::SetupPacket::fromBytes(setupBytes);
    const UsbTransferResult r = d->handleControl(setup, in.rest());
    FakeMessage a = answerTo(m, kCtrlTransferAck);
    ByteWriter w;
    // The setup packet is echoed, then come status and length, so data starts at offset 16.
    w.bytes(setupBytes.data(), 8).u32le(static_cast<std::uint32_t>(r.status)).u32le(r.actualLength);
    w.bytes(r.data.data(), r.data.size());
    a.payload = w.take();
    send(s.id(), std::move(a));
}

void FakeUsbHost::handleBulk(FakeServer::Session& s, const FakeMessage& m)
{
    if (!serving(s.id(), m, &Counts::bulk))
        return;
    SimulatedUsbDevice* d = device(m.address);
    ByteReader in(m.payload);
    std::uint32_t endpoint = 0;
    std::uint8_t flags = 0;
    std::uint32_t pipeType = 0;
    std::uint32_t length = 0;
    // These fields take 13 bytes, and out data is what remains. flags and pipeType are read to get
    // past them.
    if (!d || !in.u32le(endpoint) || !in.u8(flags) || !in.u32le(pipeType) || !in.u32le(length))
        return;
    const std::uint64_t tag = tagOf(m.address, m.requestId);
    {
        // Recorded first: the transfer may complete on another thread at once.
        std::lock_guard<std::mutex> lock(lock_);
        held_[tag] = {s.id(), m.address, m.requestId, m.context};
    }
    // Bit 7 of the endpoint gives the direction: 0x81 is in and passes the wanted length, 0x02 is
    // out and passes the data with length 0.
    const bool in_ = (endpoint & 0x80) != 0;
    std::optional<UsbTransferResult> r = d->submit(tag, static_cast<std::uint8_t>(endpoint),
                                                   in_ ? std::span<const std::uint8_t>() : in.rest(), in_ ? length : 0);
    if (!r)
        return; // held: answered when it completes
    {
        std::lock_guard<std::mutex> lock(lock_);
        // Finished at once, so the entry made above is taken back and the answer goes out from
        // this thread.
        held_.erase(tag);
    }
    completeHeldAs(s.id(), m, *r);
}

void FakeUsbHost::completeHeldAs(int session, const FakeMessage& request, const UsbTransferResult& r)
{
    FakeMessage a = answerTo(request, kBulkIntTransferAck);
    ByteWriter w(4 + r.data.size());
    // One word carries either outcome: status -32 is sent as 0xffffffe0, a good transfer of 512
    // bytes as 512.
    w.u32le(static_cast<std::uint32_t>(r.status < 0 ? r.status : static_cast<std::int32_t>(r.actualLength)));
    w.bytes(r.data.data(), r.data.size());
    a.payload = w.take();
    send(session, std::move(a));
}

void FakeUsbHost::completeHeld(std::uint64_t tag, const UsbTransferResult& result)
{
    Held h;
    {
        std::lock_guard<std::mutex> lock(lock_);
        auto it = held_.find(tag);
        // No entry means that the transfer was unlinked or already answered, so the result is
        // dropped. Finding and erasing under one lock lets either this call or handleUnlink claim
        // the transfer, not both.
        if (it == held_.end())
            return;
        h = it->second;
        held_.erase(it);
    }
    // Rebuilds the parts of the request that answerTo copies, since the original message is gone
    // by now.
    FakeMessage request;
    request.requestId = h.requestId;
    request.address = h.address;
    request.context = h.context;
    completeHeldAs(h.session, request, result);
}

void FakeUsbHost::handleClearHalt(FakeServer::Session& s, const FakeMessage& m)
{
    if (!serving(s.id(), m, &Counts::clearHalts))
        return;
    SimulatedUsbDevice* d = device(m.address);
    ByteReader in(m.payload);
    std::uint32_t endpoint = 0;
    if (!d || !in.u32le(endpoint))
        return;
    // The standard CLEAR_FEATURE(ENDPOINT_HALT) request, addressed to the endpoint through wIndex.
    // It takes the device's normal control path, as if the client had sent it as a control
    // transfer.
    const usbip::SetupPacket clear{0x02, 1, 0, static_cast<std::uint16_t>(endpoint), 0};
    const UsbTransferResult r = d->handleControl(clear, {});
    FakeMessage a = answerTo(m, kClearHaltAck);
    ByteWriter w;
    w.u32le(static_cast<std::uint32_t>(r.status));
    a.payload = w.take();
    send(s.id(), std::move(a));
}

void FakeUsbHost::handleUnlink(FakeServer::Session& s, const FakeMessage& m)
{
    SimulatedUsbDevice* d = device(m.address);
    const std::uint64_t tag = tagOf(m.address, m.requestId);
    bool held = false;
    {
        std::lock_guard<std::mutex> lock(lock_);
        // Erased before cancel(), so a completion the cancelling may trigger finds no entry and
        // sends no second answer. A silent host leaves the entry, and the transfer can still
        // complete and be answered.
        if (!silent_)
            held = held_.erase(tag) > 0;
    }
    if (d && held)
        d->cancel(tag);
    // Counted once the transfer is cancelled: a test that sees the count
    // finds the device without it.
    if (!serving(s.id(), m, &Counts::unlinks))
        return;
    FakeMessage a = answerTo(m, kUnlinkAck);
    ByteWriter w;
    // 0 if the transfer was still held, -2 if there was nothing left to unlink.
    w.u32le(held ? 0 : static_cast<std::uint32_t>(-2));
    a.payload = w.take();
    send(s.id(), std::move(a));
}

void FakeUsbHost::handleIso(FakeServer::Session& s, const FakeMessage& m)
{
    if (!serving(s.id(), m, &Counts::iso))
        return;
    SimulatedUsbDevice* d = device(m.address);
    ByteReader in(m.payload);
    std::uint32_t endpoint = 0;
    std::uint8_t flags = 0;
    std::uint32_t length = 0;
    std::uint32_t startFrame = 0;
    std::uint32_t n = 0;
    // n comes from the client and sizes the vector below, so it is limited to 1024 first.
    if (!d || !in.u32le(endpoint) || !in.u8(flags) || !in.u32le(length) || !in.u32le(startFrame) || !in.u32le(n) ||
        n > 1024)
        return;
    std::vector<std::uint32_t> lengths(n);
    for (std::uint32_t& l : lengths) {
        std::uint32_t zero = 0;
        // A packet record is three words; the first is its length, the other two are read past.
        if (!in.u32le(l) || !in.u32le(zero) || !in.u32le(zero))
            return;
    }
    const UsbIsoResult r = d->submitIso(static_cast<std::uint8_t>(endpoint), lengths, in.rest(), startFrame);
    const bool packed = m.type == kIsoTransferV2;
    FakeMessage a = answerTo(m, packed ? kIsoTransferAckV2 : kIsoTransferAck);
    std::uint32_t total = 0;
    for (const UsbIsoPacketResult& p : r.packets)
        total += p.actualLength;
    // The data: spread, each packet at the start of its slot; or packed,
    // each packet's actual bytes back to back.
    ByteWriter data;
    const bool in_ = (endpoint & 0x80) != 0;
    if (in_) {
        std::size_t slot = 0;
        for (std::size_t i = 0; i < r.packets.size() && i < lengths.size(); ++i) {
            const std::size_t actual = std::min<std::size_t>(r.packets[i].actualLength, lengths[i]);
            if (packed) {
                if (slot + actual <= r.data.size())
                    data.bytes(r.data.data() + slot, actual);
            }
            // Advances by the requested length, since the device's data is spread by slots. With
            // two slots of 100 bytes and actual lengths 60 and 100, the packed form takes 60 bytes
            // at offset 0 and 100 at offset 100.
            slot += lengths[i];
        }
        if (!packed)
            data.bytes(r.data.data(), r.data.size());
    }
    // The result when the transfer did not fail: the spread form gives the
    // bytes moved, the packed form the number of packed bytes at its end
    // (none for an out transfer).
    const std::uint32_t moved = packed ? static_cast<std::uint32_t>(data.size()) : total;
    ByteWriter w;
    w.u32le(static_cast<std::uint32_t>(r.status < 0 ? r.status : static_cast<std::int32_t>(moved)));
    w.u32le(r.errorCount).u32le(r.startFrame);
    // One record per packet result; a result without a requested length reports 0 for it.
    for (std::size_t i = 0; i < r.packets.size(); ++i)
        w.u32le(i < lengths.size() ? lengths[i] : 0)
            .u32le(r.packets[i].actualLength)
            .u32le(static_cast<std::uint32_t>(r.packets[i].status));
    w.bytes(data.data().data(), data.size());
    a.payload = w.take();
    send(s.id(), std::move(a));
}
