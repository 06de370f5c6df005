// Feeds arbitrary bytes, as the kernel's side of a device socket would send
// them, to the staged usbip request reader. The first byte picks the size
// of the chunks the stream arrives in (0: all at once). Every complete
// request must be one the checks allow, carry exactly what its header
// announces, and survive being written again and read back.
#include "driver/UsbipProtocol.h"
#include "driver/UsbipRequestReader.h"
#include "support/UsbipMessages.h"

#include "base/ByteReader.h"

#include <cstdint>
#include <cstdlib>
#include <span>

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

void checkComplete(const UsbipRequestReader& r)
{
    const usbip::Header& h = r.header();
    check(usbip::checkRequest(h).empty());
    check(r.outData().size() == usbip::requestDataLength(h));
    check(r.rawIsoDescriptors().size() == usbip::requestDescriptorLength(h));
    check(r.isoDescriptors().size() * usbip::kIsoDescriptorSize == r.rawIsoDescriptors().size());
    for (const usbip::IsoPacketDescriptor& d : r.isoDescriptors())
        check(std::uint64_t(d.offset) + d.length <= h.cmdSubmit.transferBufferLength);

    // Written again, the request reads back the same.
    std::vector<std::uint8_t> again;
    if (h.base.command == usbip::CMD_SUBMIT)
        again = usbip::buildCmdSubmit(h.base, h.cmdSubmit, r.outData(), r.isoDescriptors());
    else if (h.base.command == usbip::CMD_UNLINK)
        again = usbip::buildCmdUnlink(h.base, h.cmdUnlink.seqnum);
    else
        return;
    UsbipRequestReader second;
    std::size_t used = 0;
    check(second.feed(again, used) == UsbipRequestReader::Outcome::Complete && used == again.size());
    check(second.header().base.seqnum == h.base.seqnum && second.header().base.devid == h.base.devid);
    check(second.outData().size() == r.outData().size());

    // A reply to it parses back to the same fields.
    usbip::RetSubmit body{-1, static_cast<std::uint32_t>(r.outData().size()), 0, h.cmdSubmit.numberOfPackets, 0};
    std::vector<std::uint8_t> reply = usbip::buildRetSubmit(h.base, body, {}, r.isoDescriptors());
    ByteReader in(reply.data(), reply.size());
    usbip::Header back;
    check(usbip::parseHeader(in, back) && back.retSubmit.actualLength == body.actualLength);
    usbip::IsoPacketDescriptor d;
    for (std::size_t i = 0; i < r.isoDescriptors().size(); ++i)
        check(usbip::parseIsoDescriptor(in, d) && d.length == r.isoDescriptors()[i].length);
    check(in.atEnd());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t chunkSize = data[0] == 0 ? size : data[0];
    std::span<const std::uint8_t> stream(data + 1, size - 1);
    const std::size_t capacityBound =
        usbip::kMaxTransferBufferLength + usbip::kMaxIsoPackets * usbip::kIsoDescriptorSize;

    UsbipRequestReader reader;
    std::size_t at = 0;
    while (at < stream.size()) {
        std::span<const std::uint8_t> chunk = stream.subspan(at, std::min(chunkSize, stream.size() - at));
        std::size_t used = 0;
        UsbipRequestReader::Outcome o = reader.feed(chunk, used);
        check(used <= chunk.size());
        check(reader.bufferCapacity() <= 2 * capacityBound);
        if (o == UsbipRequestReader::Outcome::ProtocolError) {
            check(!reader.protocolError().empty());
            break;
        }
        if (o == UsbipRequestReader::Outcome::Complete)
            checkComplete(reader);
        else
            check(o == UsbipRequestReader::Outcome::NeedMore && used == chunk.size());
        if (used == 0)
            break;
        at += used;
    }
    return 0;
}
