#pragma once
// The kernel's usbip requests as wire messages for the device's server:
// a complete request read from a device's socket becomes a pending request
// and the message that carries it (handed to the bridge core for routing),
// a request that can be answered here is answered at once, and an unlink
// is answered and, when its request is still pending, sent on.
//
// Threads: the device sockets' receive threads; the tables take their own
// locks. The core and the tables are the bridge's and outlive this object.

#include "connection/ProtocolMessage.h"
#include "driver/AttachedDeviceTable.h"
#include "driver/LocalAddressTable.h"
#include "driver/PendingRequestTable.h"
#include "driver/UsbipChannel.h"
#include "driver/UsbipRequestReader.h"

#include <cstdint>
#include <memory>

class ClientDriverCore;

class UsbipRequestTranslator {
public:
    UsbipRequestTranslator(ClientDriverCore& core, PendingRequestTable& pending, AttachedDeviceTable& attached);

    // Handles one complete request; false when the socket can no longer be
    // served (a reply to it failed).
    bool translate(const UsbipRequestReader& reader, const std::shared_ptr<UsbipChannel>& channel);
    // The log line of a read that did not complete (none for a clean end).
    static void logReceiveFailure(UsbipRequestReader::Outcome outcome, const UsbipRequestReader& reader);

private:
    bool translateCmdSubmitToBrindlecove(const UsbipRequestReader& reader,
                                         const std::shared_ptr<UsbipChannel>& channel);
    bool translateUSBIPCtrlRequestToBrindlecove(const UsbipRequestReader& reader,
                                                const std::shared_ptr<UsbipChannel>& channel);
    void translateUnlinkSubmitToBrindlecove(const usbip::Header& header, const std::shared_ptr<UsbipChannel>& channel);
    // Stores the request and hands its message on.
    void forward(std::unique_ptr<PendingRequest> request, MessagePtr message);
    static std::unique_ptr<PendingRequest> pendingFor(const UsbipRequestReader& reader,
                                                      const std::shared_ptr<UsbipChannel>& channel,
                                                      const LocalAddressTable::Entry& entry, std::uint8_t sentType);

    ClientDriverCore& core_;
    PendingRequestTable& pending_;
    AttachedDeviceTable& attached_;
};
