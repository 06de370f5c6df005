#pragma once
// Builds the wire messages that carry the kernel's usbip requests to the
// device's server: control transfers, clear-halt requests, bulk and
// interrupt transfers, isochronous transfers and cancellations. Each is one
// heap block (ProtocolMessage) whose request id is the usbip sequence
// number and whose address is the device's address on its server; the
// result is null when memory is short. Out data is copied
// once, straight into the block. Stateless; any thread.

#include "connection/ProtocolMessage.h"
#include "driver/UsbipProtocol.h"

#include <cstdint>
#include <span>

class WireRequestBuilder {
public:
    // Time-out of control and bulk / interrupt requests.
    static constexpr std::uint32_t USB_REQUEST_TIMEOUT_MS = 3000;

    // Endpoint address: direction x 0x80 + endpoint number.
    static std::uint8_t endpointAddress(std::uint32_t direction, std::uint32_t ep);
    // The transfer flags passed on: 2 for "short packets not allowed", 4 for
    // "isochronous as soon as possible"; nothing else.
    static std::uint8_t transferFlags(std::uint32_t usbipFlags);

    // outData is passed for direction out only.
    static MessagePtr ctrlTransfer(const usbip::Header& h, std::span<const std::uint8_t> outData,
                                   std::uint32_t address);
    static MessagePtr clearHalt(const usbip::Header& h, std::uint32_t address, std::uint16_t endpoint);
    static MessagePtr bulkIntTransfer(const usbip::Header& h, std::span<const std::uint8_t> outData,
                                      std::uint32_t address, std::uint32_t pipeType);
    static MessagePtr isoTransfer(const usbip::Header& h, std::span<const std::uint8_t> outData,
                                  std::span<const usbip::IsoPacketDescriptor> descriptors, std::uint32_t address);
    static MessagePtr unlink(std::uint32_t seqnum, std::uint32_t address, std::uint8_t endpointAddress);
};
