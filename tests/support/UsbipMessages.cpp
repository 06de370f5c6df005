/*
 * Assembles each usbip message in a buffer sized for it: the header, then for submits and their
 * replies the transfer data and the isochronous descriptors. Each builder copies the caller's
 * basic header but sets the command itself, so base.command has no effect. Lengths and packet
 * counts in the bodies are passed on as given and not adjusted to the spans; keeping them in step
 * is up to the caller.
 */
#include "support/UsbipMessages.h"

#include "base/ByteWriter.h"

namespace usbip {

std::vector<std::uint8_t> buildCmdSubmit(const HeaderBasic& base, const CmdSubmit& body,
                                         std::span<const std::uint8_t> outData,
                                         std::span<const IsoPacketDescriptor> descriptors)
{
    Header h;
    h.base = base;
    h.base.command = CMD_SUBMIT;
    h.cmdSubmit = body;
    // With the protocol's 48-byte header and 16-byte descriptors, 8 data bytes and 2 descriptors
    // take 48 + 8 + 32 = 88 bytes.
    ByteWriter w(kHeaderSize + outData.size() + descriptors.size() * kIsoDescriptorSize);
    writeHeader(w, h);
    w.bytes(outData.data(), outData.size());
    for (const IsoPacketDescriptor& d : descriptors)
        writeIsoDescriptor(w, d);
    return w.take();
}

std::vector<std::uint8_t> buildCmdUnlink(const HeaderBasic& base, std::uint32_t unlinkSeqnum)
{
    Header h;
    h.base = base;
    h.base.command = CMD_UNLINK;
    // The submit to cancel; the request's own sequence number stays in base.
    h.cmdUnlink.seqnum = unlinkSeqnum;
    ByteWriter w(kHeaderSize);
    writeHeader(w, h);
    return w.take();
}

std::vector<std::uint8_t> buildRetSubmit(const HeaderBasic& base, const RetSubmit& body,
                                         std::span<const std::uint8_t> inData,
                                         std::span<const IsoPacketDescriptor> descriptors)
{
    Header h;
    h.base = base;
    h.base.command = RET_SUBMIT;
    h.retSubmit = body;
    ByteWriter w(kHeaderSize + inData.size() + descriptors.size() * kIsoDescriptorSize);
    writeHeader(w, h);
    w.bytes(inData.data(), inData.size());
    for (const IsoPacketDescriptor& d : descriptors)
        writeIsoDescriptor(w, d);
    return w.take();
}

std::vector<std::uint8_t> buildRetUnlink(const HeaderBasic& base, std::int32_t status)
{
    Header h;
    h.base = base;
    h.base.command = RET_UNLINK;
    h.retUnlink.status = status;
    ByteWriter w(kHeaderSize);
    writeHeader(w, h);
    return w.take();
}

} // namespace usbip
