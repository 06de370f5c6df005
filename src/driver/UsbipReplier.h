#pragma once
// The replying side of the bridge's usbip channels: writes one reply to a
// device's socket (with the log texts of its kind of reply), fails a request
// at once, and turns a server's answer into the reply of the request it
// answers (translateToUSBIP), taking that request from the pending table.
//
// Threads: any; the tables take their own locks and every write holds the
// channel's write lock. The tables are the bridge's and outlive this object.

#include "driver/AttachedDeviceTable.h"
#include "driver/PendingRequestTable.h"
#include "driver/UsbipChannel.h"

#include <cstdint>

struct ProtocolMessage;
struct UsbipReply;

class UsbipReplier {
public:
    // The texts of one kind of reply for the failures of its write; the data
    // texts are null for replies without data.
    struct ReplyTexts {
        const char* headerFailed;
        const char* headerShort;
        const char* dataFailed;
        const char* dataShort;
    };

    UsbipReplier(PendingRequestTable& pending, AttachedDeviceTable& attached);

    // Writes one reply; false when the write failed (logged unless the socket
    // is gone). The caller holds the channel's write lock.
    static bool writeReplyLocked(UsbipChannel& channel, const UsbipReply& reply, const ReplyTexts& texts);
    // Fails a request at once with the status (refusal reply).
    static void refuseAtOnce(const PendingRequest& request, std::int32_t status);
    // Replies to the request a server's answer belongs to; an answer without
    // one (cancelled, answered already, never made, or made to another
    // connection or device) is dropped.
    void translateToUSBIP(const ProtocolMessage& answer, std::uint16_t connectionId);

private:
    PendingRequestTable& pending_;
    AttachedDeviceTable& attached_;
};
