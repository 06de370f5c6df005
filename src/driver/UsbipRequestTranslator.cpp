/*
 * Turns each complete usbip request read from the kernel into a message for the device's server,
 * or answers it on the spot. Submits are split by endpoint: number 0 takes the control path, the
 * others need a known pipe type that agrees with the announced packet count. What goes to a server
 * is first copied into a PendingRequest and stored, so that UsbipReplier can later match the
 * answer to it. Unlinks take such a request out again, answer the kernel, and only then tell the
 * server. Replies and the removal of a request on unlink happen under the channel's write lock.
 */
#include "driver/UsbipRequestTranslator.h"

#include "connection/MessageTypes.h"
#include "driver/ClientDriverCore.h"
#include "driver/UsbipReplier.h"
#include "driver/UsbipReplyBuilder.h"
#include "driver/WireRequestBuilder.h"

#include <cstring>
#include <wx/log.h>

UsbipRequestTranslator::UsbipRequestTranslator(ClientDriverCore& core, PendingRequestTable& pending,
                                               AttachedDeviceTable& attached)
    : core_(core), pending_(pending), attached_(attached)
{
}

// False comes back only when the reply to SET_ADDRESS could not be written. Refused, dropped and
// unknown requests, and a failed write of an unlink answer, all give true.
bool UsbipRequestTranslator::translate(const UsbipRequestReader& reader, const std::shared_ptr<UsbipChannel>& channel)
{
    const usbip::Header& h = reader.header();
    if (h.base.command == usbip::CMD_SUBMIT)
        return translateCmdSubmitToBrindlecove(reader, channel);
    if (h.base.command == usbip::CMD_UNLINK)
        translateUnlinkSubmitToBrindlecove(h, channel);
    else
        wxLogError("Unknown usbip header.base.command %u ", static_cast<unsigned>(h.base.command));
    return true;
}

void UsbipRequestTranslator::logReceiveFailure(UsbipRequestReader::Outcome outcome, const UsbipRequestReader& reader)
{
    using Outcome = UsbipRequestReader::Outcome;
    using Stage = UsbipRequestReader::Stage;
    if (outcome == Outcome::ProtocolError) {
        // Closing the socket makes the kernel drop the device; a request it
        // announced so badly cannot be answered in a way it would take.
        wxLogError("Refusing the kernel's usbip stream: %s", reader.protocolError());
        return;
    }
    // A clean end (the kernel closed its end, or the bridge shut the socket) is no failure.
    if (outcome != Outcome::IoError)
        return;
    const int e = reader.ioError();
    // The stage the reader stopped in picks the text; the header's text stays unless a later stage
    // was reached. By then the header has been parsed, so isIsochronous() can be asked.
    const char* text = "Receive usbip header failed, error %lu (%s)";
    if (reader.stage() == Stage::OutData)
        text = reader.isIsochronous() ? "Receive submit usbip (iso out) data failed, error %lu (%s)"
                                      : "Receive submit usbip out data failed, error %lu (%s)";
    else if (reader.stage() == Stage::IsoDescriptors)
        text = "Receive submit usbip (iso in packet setup) data failed, error %lu (%s)";
    wxLogError(text, static_cast<unsigned long>(e), std::strerror(e));
}

// Copies all that the reply will need, because the answer arrives on another thread after the
// reader has moved on to later requests. The result is not in the pending table yet; forward()
// puts it there, and a refused request never gets there.
std::unique_ptr<PendingRequest> UsbipRequestTranslator::pendingFor(const UsbipRequestReader& reader,
                                                                   const std::shared_ptr<UsbipChannel>& channel,
                                                                   const LocalAddressTable::Entry& entry,
                                                                   std::uint8_t sentType)
{
    const usbip::Header& h = reader.header();
    auto r = std::make_unique<PendingRequest>();
    r->seqnum = h.base.seqnum;
    r->devid = h.base.devid;
    r->remoteAddress = entry.address;
    // Entries hold the connection id in 32 bits, while the pending table's key and the core take
    // 16.
    r->connectionId = static_cast<std::uint16_t>(entry.connectionId);
    r->sentType = sentType;
    r->direction = h.base.direction;
    r->ep = h.base.ep;
    r->flags = h.cmdSubmit.transferFlags;
    r->length = h.cmdSubmit.transferBufferLength;
    r->startFrame = h.cmdSubmit.startFrame;
    r->packetCount = h.cmdSubmit.numberOfPackets;
    r->interval = h.cmdSubmit.interval;
    r->setup = h.cmdSubmit.setup;
    const auto descriptors = reader.isoDescriptors();
    // A real copy: the reader's view is valid only until its next read.
    r->isoDescriptors.assign(descriptors.begin(), descriptors.end());
    r->channel = channel;
    return r;
}

// Takes over both the request and its message. A null message means it could not be made, and the
// kernel gets -12 (ENOMEM) at once without anything being stored.
void UsbipRequestTranslator::forward(std::unique_ptr<PendingRequest> request, MessagePtr message)
{
    if (!message) {
        UsbipReplier::refuseAtOnce(*request, UsbipReplyBuilder::kNoMemoryStatus);
        return;
    }
    // Read out now, since the move below leaves request null. Once stored, the request may be
    // taken and destroyed by another thread at any moment, so nothing here may look at it again.
    const std::uint16_t connectionId = request->connectionId;
    const std::uint32_t seqnum = request->seqnum;
    // Stored before the message leaves, so an answer always finds it.
    if (!pending_.store(std::move(request))) {
        // The message is not sent either, so the server sees one request per key and its answer
        // goes to the one already waiting.
        wxLogError("The kernel repeated the pending usbip request %u: dropped", static_cast<unsigned>(seqnum));
        return;
    }
    core_.handleDriverRxMsg(std::move(message), connectionId);
}

bool UsbipRequestTranslator::translateCmdSubmitToBrindlecove(const UsbipRequestReader& reader,
                                                             const std::shared_ptr<UsbipChannel>& channel)
{
    const usbip::Header& h = reader.header();
    if (h.base.ep == 0)
        return translateUSBIPCtrlRequestToBrindlecove(reader, channel);
    // Only the low byte of the device id is the local number: 0x00020005 looks up entry 5. The
    // entry gives the device's address on its server and the connection to reach it.
    const LocalAddressTable::Entry entry = core_.addressTable().entry(static_cast<std::uint8_t>(h.base.devid & 0xff));
    // The direction belongs to the lookup, because an IN and an OUT endpoint may share a number
    // and still differ in type.
    const std::uint8_t endpoint = WireRequestBuilder::endpointAddress(h.base.direction, h.base.ep);
    const int pipe = attached_.pipeType({entry.address, static_cast<std::uint16_t>(entry.connectionId)}, endpoint);
    if (pipe < 0) {
        wxLogInfo("Unknown endpoint type for device %u, ep %u", static_cast<unsigned>(h.base.devid),
                  static_cast<unsigned>(h.base.ep));
        return true;
    }
    const bool iso = pipe == AttachedDeviceTable::kPipeIsochronous;
    // Made before the check below because a refusal needs the request too: its sequence number,
    // its packets and the channel to write to.
    std::unique_ptr<PendingRequest> request =
        pendingFor(reader, channel, entry, iso ? MSG_ISO_TRANSFER : MSG_BULK_INT_TRANSFER);
    // The packet count must fit the endpoint: any reply to an isochronous
    // request on a plain endpoint, or the reverse, would carry a packet
    // count the kernel refuses, so the request fails here.
    if (iso != reader.isIsochronous()) {
        wxLogError("usbip request %u on endpoint 0x%02x announces %u packets: refused",
                   static_cast<unsigned>(h.base.seqnum), static_cast<unsigned>(endpoint),
                   static_cast<unsigned>(h.cmdSubmit.numberOfPackets));
        UsbipReplier::refuseAtOnce(*request, UsbipReplyBuilder::kInvalidStatus);
        return true;
    }
    const std::span<const std::uint8_t> out = reader.outData();
    MessagePtr m = iso ? WireRequestBuilder::isoTransfer(h, out, reader.isoDescriptors(), entry.address)
                       : WireRequestBuilder::bulkIntTransfer(h, out, entry.address, static_cast<unsigned>(pipe));
    forward(std::move(request), std::move(m));
    return true;
}

// Handles endpoint 0 in three ways: SET_ADDRESS is answered here, clearing an endpoint halt
// becomes a message type of its own, and every other control request is forwarded with its setup
// packet and out data.
bool UsbipRequestTranslator::translateUSBIPCtrlRequestToBrindlecove(const UsbipRequestReader& reader,
                                                                    const std::shared_ptr<UsbipChannel>& channel)
{
    const usbip::Header& h = reader.header();
    const usbip::SetupPacket setup = usbip::SetupPacket::fromBytes(h.cmdSubmit.setup);
    // Setup bytes 00 05 07 00 00 00 00 00 match: type 0, request 5, address 7. Nothing is stored
    // or forwarded for it, so a later unlink of it finds no pending request.
    if (setup.requestType == 0 && setup.request == 5) {
        // The virtual controller addresses the device itself.
        static const UsbipReplier::ReplyTexts texts{"Sending manual ret_submit for SET_ADDRESS, error %lu (%s)",
                                                    "Sending entire manual ret_submit for SET_ADDRESS, error %lu (%s)",
                                                    nullptr, nullptr};
        std::lock_guard<std::mutex> lock(channel->writeLock());
        return UsbipReplier::writeReplyLocked(*channel, UsbipReplyBuilder::setAddressReply(h.base.seqnum), texts);
    }
    const LocalAddressTable::Entry entry = core_.addressTable().entry(static_cast<std::uint8_t>(h.base.devid & 0xff));
    // The standard CLEAR_FEATURE request for ENDPOINT_HALT, sent to an endpoint. Setup bytes 02 01
    // 00 00 81 00 00 00 match, and the index, 0x0081, names IN endpoint 1, which is why it is
    // passed to the message below.
    const bool clearHalt = setup.requestType == 2 && setup.request == 1 && setup.value == 0;
    std::unique_ptr<PendingRequest> request =
        pendingFor(reader, channel, entry, clearHalt ? MSG_CLEAR_HALT : MSG_CTRL_TRANSFER);
    if (reader.isIsochronous()) {
        wxLogError("usbip control request %u announces %u packets: refused", static_cast<unsigned>(h.base.seqnum),
                   static_cast<unsigned>(h.cmdSubmit.numberOfPackets));
        UsbipReplier::refuseAtOnce(*request, UsbipReplyBuilder::kInvalidStatus);
        return true;
    }
    MessagePtr m = clearHalt ? WireRequestBuilder::clearHalt(h, entry.address, setup.index)
                             : WireRequestBuilder::ctrlTransfer(h, reader.outData(), entry.address);
    forward(std::move(request), std::move(m));
    return true;
}

// Two sequence numbers are in play: the unlink's own and that of the request it cancels. If unlink
// 58 cancels request 57, then 57 is taken from the table, RET_UNLINK goes out under 58, and the
// server is told to unlink 57.
void UsbipRequestTranslator::translateUnlinkSubmitToBrindlecove(const usbip::Header& h,
                                                                const std::shared_ptr<UsbipChannel>& channel)
{
    const std::uint32_t target = h.cmdUnlink.seqnum;
    const LocalAddressTable::Entry entry = core_.addressTable().entry(static_cast<std::uint8_t>(h.base.devid & 0xff));
    const std::uint16_t connectionId = static_cast<std::uint16_t>(entry.connectionId);
    std::unique_ptr<PendingRequest> cancelled;
    {
        // Under the write lock, so that the request's own reply is either
        // written before this answer or never.
        std::lock_guard<std::mutex> lock(channel->writeLock());
        // The key uses the target's number, and the channel limits the search to requests of this
        // same socket. After this, a late answer from the server finds no request and is dropped
        // by translateToUSBIP.
        cancelled = pending_.take({connectionId, entry.address, target}, channel.get());
        // Every unlink is answered: the kernel keeps an unanswered unlink
        // for good, and gives the request back on this answer when its own
        // reply has not come. When the reply was written already, the
        // kernel has given the request back and only notes this answer.
        const UsbipReply reply = UsbipReplyBuilder::unlinkReply(
            h.base.seqnum, h.base.devid, cancelled ? cancelled->direction : h.base.direction,
            cancelled ? cancelled->ep : h.base.ep, usbip::kUnlinkedStatus);
        static const UsbipReplier::ReplyTexts texts{
            "Send manual RET_UNLINK to vhci_hcd (second) failed, error %lu (%s)",
            "Partial manual RET_UNLINK sent to vhci_hcd, error %lu (%s)", nullptr, nullptr};
        UsbipReplier::writeReplyLocked(*channel, reply, texts);
    }
    // Nothing was waiting, for instance because the answer came first, so the server has nothing
    // to cancel.
    if (!cancelled)
        return;
    // Done after the write lock is released, so replies on this channel need not wait for the
    // core. The endpoint comes from the cancelled request, not from the unlink's header.
    MessagePtr m = WireRequestBuilder::unlink(target, entry.address,
                                              WireRequestBuilder::endpointAddress(cancelled->direction, cancelled->ep));
    if (m)
        core_.handleDriverRxMsg(std::move(m), connectionId);
}
