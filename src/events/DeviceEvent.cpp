/*
 * Decodes the fixed-layout device message into the record. readDeviceEventPayload goes through the
 * payload by absolute offsets with a FieldReader, which checks the range, decodes into a local and
 * assigns only on success. A short payload therefore updates the fields it reaches and leaves the
 * rest of an already filled record alone.
 */
#include "events/DeviceEvent.h"

#include <cstddef>
#include <string>

#include "base/ByteReader.h"

DeviceEvent::~DeviceEvent() = default;

namespace {

// Each field is read through its own reader over exactly its bytes, so a
// field that does not fit whole is skipped and the others are still read.
class FieldReader {
public:
    explicit FieldReader(std::span<const std::uint8_t> payload) : payload_(payload) {}

    bool fits(std::size_t offset, std::size_t width) const
    {
        // The offset is checked first, so the subtraction cannot wrap, as offset + width could.
        // With 500 bytes, offset 499 and width 40, the test is 40 <= 1 and fails.
        return offset <= payload_.size() && width <= payload_.size() - offset;
    }

    template <class T> void u8(std::size_t offset, T& out) const
    {
        std::uint8_t v;
        if (fits(offset, 1) && reader(offset, 1).u8(v))
            out = v;
    }
    void u16(std::size_t offset, std::uint16_t& out) const
    {
        std::uint16_t v;
        if (fits(offset, 2) && reader(offset, 2).u16le(v))
            out = v;
    }
    void u32(std::size_t offset, std::uint32_t& out) const
    {
        std::uint32_t v;
        if (fits(offset, 4) && reader(offset, 4).u32le(v))
            out = v;
    }
    template <std::size_t N> void bytes(std::size_t offset, std::array<std::uint8_t, N>& out) const
    {
        std::array<std::uint8_t, N> v;
        if (fits(offset, N) && reader(offset, N).bytes(v.data(), N))
            out = v;
    }
    void text(std::size_t offset, std::size_t width, wxString& out) const
    {
        std::string s;
        if (fits(offset, width) && reader(offset, width).fixedString(width, s))
            out = wxString::FromUTF8(s.data(), s.size());
    }

private:
    ByteReader reader(std::size_t offset, std::size_t width) const
    {
        return ByteReader(payload_.subspan(offset, width));
    }
    std::span<const std::uint8_t> payload_;
};

} // namespace

void DeviceEvent::readDeviceEventPayload(std::span<const std::uint8_t> payload)
{
    const FieldReader f(payload);
    f.u16(0, idVendor);
    f.u16(2, idProduct);
    f.text(4, 64, vendor);
    f.text(68, 64, product);
    f.u32(132, address);
    std::uint8_t wireState = 0;
    // Without this check a payload that ends before byte 136 would store the initial 0 of
    // wireState and wipe the known state. A wire value of 6 is stored as 2, since only the low two
    // bits count.
    if (f.fits(136, 1)) {
        f.u8(136, wireState);
        state = stateFromWire(wireState);
    }
    f.bytes(137, boundConnectionUUID);
    f.bytes(153, boundConnectionIp);
    f.text(157, 64, nickname);
    f.u8(221, numConfigurations);
    f.u8(222, numInterfacesInFirstConfiguration);
    f.u8(223, firstInterfaceClass);
    f.u8(224, firstInterfaceSubClass);
    f.u8(225, firstInterfaceProtocol);
    f.text(226, 64, clientId);
    f.bytes(290, boundConnectionIp6);
    f.text(306, 128, deviceSerial);
    f.text(434, 64, boundClientHostname);
    if (f.fits(498, 1)) {
        std::uint8_t hide = 0;
        f.u8(498, hide);
        hideClientInfo = hide != 0;
    }
    // The hub and container fields came with one message version: all of
    // them or none.
    if (f.fits(499, 40)) {
        // The block spans 499 to 538. A payload of 520 bytes takes none of the seven fields,
        // although the first three would fit by themselves.
        f.u8(499, parentHubPort);
        f.u32(500, parentHubAddress);
        f.bytes(504, parentHubContainerID);
        f.u8(520, parentHubContainerIDPrefix);
        f.bytes(521, containerID);
        f.u8(537, containerIDPrefix);
        f.u8(538, numPorts);
    }
    // Ends at byte 571; a payload of 560 bytes keeps the old text instead of taking a cut one.
    f.text(539, 32, boundTime);
}
