/*
 * Writes usbip replies to a device's socket: a refusal given at once, or the reply built from a
 * server's answer. An answer is matched to its waiting request by connection, device address and
 * request id; taking that request and writing its reply then happen under one hold of the
 * channel's write lock. Both paths end in writeReplyLocked, which relies on that lock being held.
 */
#include "driver/UsbipReplier.h"

#include "connection/ProtocolMessage.h"
#include "driver/UsbipReplyBuilder.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <wx/log.h>

namespace {

// A write error of a device socket that is gone: not worth a log line.
bool socketGone(int error)
{
    return error == EBADF || error == EPIPE;
}

} // namespace

UsbipReplier::UsbipReplier(PendingRequestTable& pending, AttachedDeviceTable& attached)
    : pending_(pending), attached_(attached)
{
}

bool UsbipReplier::writeReplyLocked(UsbipChannel& channel, const UsbipReply& reply, const ReplyTexts& texts)
{
    const auto header = reply.headerBytes();
    // The segments only point at the bytes, so the local header copy and the reply must live until
    // the write returns. The casts are needed because iovec has no const pointer; sending only
    // reads.
    iovec segments[3] = {
        {const_cast<std::uint8_t*>(header.data()), header.size()},
        {const_cast<std::uint8_t*>(reply.inData.data()), reply.inData.size()},
        {const_cast<std::uint8_t*>(reply.tail.data()), reply.tail.size()},
    };
    const UsbipChannel::WriteResult r = channel.writeLocked(segments);
    if (r.ok())
        return true;
    if (socketGone(r.error))
        return false;
    // The written count runs across all segments. With a 48-byte header and 512 data bytes, 0
    // selects headerFailed, 20 headerShort, 48 dataFailed and 300 dataShort. With null data texts,
    // a failure after the header counts as the header's, so 48 selects headerShort and no null
    // format is used.
    const bool inHeader = r.written < header.size() || !texts.dataFailed;
    const bool nothing = inHeader ? r.written == 0 : r.written == header.size();
    const char* text =
        inHeader ? (nothing ? texts.headerFailed : texts.headerShort) : (nothing ? texts.dataFailed : texts.dataShort);
    wxLogError(text, static_cast<unsigned long>(r.error), std::strerror(r.error));
    return false;
}

void UsbipReplier::refuseAtOnce(const PendingRequest& request, std::int32_t status)
{
    UsbipReply reply;
    UsbipReplyBuilder::refusal(request, status, reply);
    static const ReplyTexts texts{
        "Send RET_SUBMIT to vhci_hcd failed, error %lu (%s)", "Partial RET_SUBMIT sent to vhci_hcd, error %lu (%s)",
        "Send RET_SUBMIT to vhci_hcd failed, error %lu (%s)", "Partial RET_SUBMIT sent to vhci_hcd, error %lu (%s)"};
    // Locked here, so the caller must not hold it already: a std::mutex cannot be taken twice by
    // one thread.
    std::lock_guard<std::mutex> lock(request.channel->writeLock());
    writeReplyLocked(*request.channel, reply, texts);
}

void UsbipReplier::translateToUSBIP(const ProtocolMessage& answer, std::uint16_t connectionId)
{
    const PendingRequestTable::Key key{connectionId, answer.address(), answer.requestId()};
    // No request: cancelled, answered already, never made, or made to
    // another connection or device.
    std::shared_ptr<UsbipChannel> channel = pending_.channelOf(key);
    if (!channel)
        return;
    // The lock belongs to the channel, hence the lookup before it. The local channel pointer is
    // declared first and so outlives the lock, even if the request held the last other reference.
    std::lock_guard<std::mutex> lock(channel->writeLock());
    // Naming the channel keeps out a request with the same key whose own channel's lock is not
    // held.
    std::unique_ptr<PendingRequest> request = pending_.take(key, channel.get());
    if (!request)
        return; // unlinked meanwhile
    UsbipReply reply;
    std::string problem;
    if (UsbipReplyBuilder::build(*request, answer, reply, &problem) == UsbipReplyBuilder::Outcome::Unexpected) {
        wxLogError("Unexpected msg->type %u response to usbip request", static_cast<unsigned>(answer.type()));
        return;
    }
    if (!problem.empty())
        wxLogError("Answer of connection %u for device %u: %s", static_cast<unsigned>(connectionId),
                   static_cast<unsigned>(answer.address()), problem);
    // Recorded before the reply goes out: the kernel's next requests use it.
    if (reply.newConfiguration)
        attached_.setConfiguration({answer.address(), connectionId}, *reply.newConfiguration);
    static const ReplyTexts clearHaltTexts{"Send RET_SUBMIT (CLEAR_HALT ACK) to vhci_hcd failed, error %lu (%s)",
                                           "Partial RET_SUBMIT (CLEAR HALT ACK) sent to vhci_hcd, error %lu (%s)",
                                           nullptr, nullptr};
    static const ReplyTexts transferTexts{
        "Send RET_SUBMIT to vhci_hcd failed, error %lu (%s)", "Partial RET_SUBMIT sent to vhci_hcd, error %lu (%s)",
        "Failed to send retSubmit IN data, error %lu (%s)", "Failed to send entire retSubmit IN data, error %lu (%s)"};
    static const ReplyTexts isoTexts{"Send RET_SUBMIT (ISO_ACK) to vhci_hcd failed, error %lu (%s)",
                                     "Send RET_SUBMIT (ISO_ACK) to vhci_hcd failed, error %lu (%s)", nullptr, nullptr};
    // Refusals fall through to the transfer texts.
    const ReplyTexts& texts = reply.kind == UsbipReply::Kind::ClearHalt     ? clearHaltTexts
                              : reply.kind == UsbipReply::Kind::Isochronous ? isoTexts
                                                                            : transferTexts;
    writeReplyLocked(*channel, reply, texts);
}
