/*
 * Turns the bytes of bulk OUT transfers into SCSI commands and queues what bulk IN transfers then
 * fetch. receive() takes a transfer as a command wrapper or, while collecting_ is set, as write
 * data. Once a command is complete, finish() runs it on the disk and queues its data, if any,
 * ahead of its status; takeReply() drains that queue in order.
 */
#include "support/SimulatedBulkOnlyTransport.h"

#include "base/ByteReader.h"
#include "base/ByteWriter.h"

#include <algorithm>

namespace {

constexpr std::uint8_t kDirectionIn = 0x80;
constexpr std::uint8_t kLongestCommandBlock = 16;

} // namespace

SimulatedBulkOnlyTransport::SimulatedBulkOnlyTransport(SimulatedScsiDisk disk) : disk_(std::move(disk)) {}

void SimulatedBulkOnlyTransport::receive(std::span<const std::uint8_t> out)
{
    if (wantsReset_)
        return;
    if (!collecting_) {
        command(out);
        return;
    }
    // Bytes beyond the announced length are dropped: with 512 expected and 500 held, a 64-byte
    // transfer adds 12.
    const std::size_t take = std::min<std::size_t>(out.size(), expected_ - dataOut_.size());
    dataOut_.insert(dataOut_.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(take));
    if (dataOut_.size() == expected_) {
        collecting_ = false;
        finish(dataOut_);
        dataOut_.clear();
    }
}

void SimulatedBulkOnlyTransport::command(std::span<const std::uint8_t> wrapper)
{
    ByteReader in(wrapper);
    std::uint32_t signature = 0;
    std::uint8_t flags = 0;
    std::uint8_t lun = 0;
    std::uint8_t length = 0;
    std::span<const std::uint8_t> block;
    const bool parsed = wrapper.size() == kCommandBytes && in.u32le(signature) && in.u32le(tag_) &&
                        in.u32le(expected_) && in.u8(flags) && in.u8(lun) && in.u8(length) &&
                        in.view(kLongestCommandBlock, block);
    // The length is checked before anything is reserved, so dataOut_ stays within the limit.
    if (!parsed || signature != kCommandSignature || lun != 0 || length == 0 || length > kLongestCommandBlock ||
        expected_ > kTransferLimit) {
        wantsReset_ = true;
        return;
    }
    cdb_.assign(block.begin(), block.begin() + length);
    in_ = (flags & kDirectionIn) != 0;
    // A write with data runs later, from receive(); the rest run at once.
    if (!in_ && expected_ > 0) {
        collecting_ = true;
        dataOut_.reserve(expected_);
        return;
    }
    finish({});
}

void SimulatedBulkOnlyTransport::finish(std::span<const std::uint8_t> out)
{
    SimulatedScsiDisk::Result r = disk_.execute(cdb_, out);
    const std::uint8_t status = r.good ? kPassed : kFailed;
    if (in_ && expected_ > 0) {
        if (r.data.size() > expected_)
            r.data.resize(expected_);
        // Asking for 512 bytes and getting 36 leaves a residue of 476. A failed command has no
        // data, so its residue is the full length.
        const auto residue = static_cast<std::uint32_t>(expected_ - r.data.size());
        // A reply shorter than asked for, even an empty one, ends the data phase.
        replies_.push_back(std::move(r.data));
        queueStatus(residue, status);
        return;
    }
    // Data the host did not ask for cannot be sent.
    if (!r.data.empty()) {
        queueStatus(expected_, kPhaseError);
        return;
    }
    queueStatus(r.good ? static_cast<std::uint32_t>(expected_ - out.size()) : expected_, status);
}

void SimulatedBulkOnlyTransport::queueStatus(std::uint32_t residue, std::uint8_t status)
{
    ByteWriter w(kStatusBytes);
    w.u32le(kStatusSignature).u32le(tag_).u32le(residue).u8(status);
    replies_.push_back(w.take());
}

std::optional<std::vector<std::uint8_t>> SimulatedBulkOnlyTransport::takeReply(std::uint32_t limit)
{
    if (replies_.empty())
        return std::nullopt;
    std::vector<std::uint8_t>& front = replies_.front();
    // An empty reply is removed and returned as an empty vector, which differs from nullopt. A
    // 512-byte reply read with limit 64 keeps 448 bytes for later calls.
    if (front.size() <= limit) {
        std::vector<std::uint8_t> whole = std::move(front);
        replies_.pop_front();
        return whole;
    }
    std::vector<std::uint8_t> part(front.begin(), front.begin() + limit);
    front.erase(front.begin(), front.begin() + limit);
    return part;
}

void SimulatedBulkOnlyTransport::reset()
{
    replies_.clear();
    collecting_ = false;
    dataOut_.clear();
    wantsReset_ = false;
}
