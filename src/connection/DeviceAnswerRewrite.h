#pragma once
// The two rewrites of device answers on their way from a server to the USB
// device bridge: newer servers pack isochronous answers, the bridge reads
// them spread out; and configuration descriptors that
// offer USB Attached SCSI to a server that cannot carry it are made to offer
// Bulk-Only Transport instead. Both stay within the message's bytes whatever
// its fields say. Stateless; called on a protocol handler's thread.

#include "connection/ProtocolMessage.h"

#include <cstdint>
#include <wx/string.h>

class DeviceAnswerRewrite {
public:
    // Result put at offset 0 of an isochronous answer whose packing cannot
    // be undone within its bytes (-EPROTO, as for a garbled transfer).
    static constexpr std::int32_t kMalformedIsoStatus = -71;
    static constexpr std::uint32_t kMaxIsoPackets = 65535;

    // Turns a MSG_ISO_TRANSFER_ACK_V2 into a MSG_ISO_TRANSFER_ACK: the
    // message to pass on is msg itself (retyped) or a new block that replaces
    // it; null only when memory is short. A malformed answer becomes a
    // 12-byte error answer and problem (when given) says why.
    static MessagePtr rewriteIsoAckV2(MessagePtr msg, wxString* problem = nullptr);

    // True for the answer to a standard device GET_DESCRIPTOR request for a
    // configuration descriptor that did not fail.
    static bool isConfigDescriptorAnswer(const ProtocolMessage& msg);
    // Walks the descriptors of a configuration-descriptor answer and sets the
    // protocol of every mass-storage interface that offers USB Attached SCSI
    // (0x62) to Bulk-Only Transport (0x50), logging each. Returns how many
    // interfaces were changed.
    static int downgradeUasp(ProtocolMessage& msg);
};
