#pragma once
// Whole usbip messages as the kernel or a device end writes them, for the
// tests, fixtures and fuzzers that play either side. No state; any thread.

#include "driver/UsbipProtocol.h"

#include <cstdint>
#include <span>
#include <vector>

namespace usbip {

std::vector<std::uint8_t> buildCmdSubmit(const HeaderBasic& base, const CmdSubmit& body,
                                         std::span<const std::uint8_t> outData,
                                         std::span<const IsoPacketDescriptor> descriptors);
std::vector<std::uint8_t> buildCmdUnlink(const HeaderBasic& base, std::uint32_t unlinkSeqnum);
// A RET_SUBMIT: header, then the in data (the caller passes it only for
// direction in), then the descriptors of an isochronous reply.
std::vector<std::uint8_t> buildRetSubmit(const HeaderBasic& base, const RetSubmit& body,
                                         std::span<const std::uint8_t> inData = {},
                                         std::span<const IsoPacketDescriptor> descriptors = {});
std::vector<std::uint8_t> buildRetUnlink(const HeaderBasic& base, std::int32_t status);

} // namespace usbip
