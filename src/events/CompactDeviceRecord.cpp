#include "events/CompactDeviceRecord.h"

#include "base/Utf8Text.h"

#include <iterator>

namespace {

// The texts in the order texts_ keeps them; one list for both ways.
constexpr wxString DeviceEvent::*kTexts[] = {
    &DeviceEvent::vendor,
    &DeviceEvent::product,
    &DeviceEvent::serverSerial,
    &DeviceEvent::serverName,
    &DeviceEvent::serverInterfaceName,
    &DeviceEvent::deviceSerial,
    &DeviceEvent::boundClientHostname,
    &DeviceEvent::nickname,
    &DeviceEvent::clientId,
    &DeviceEvent::boundTime,
};

} // namespace

CompactDeviceRecord::CompactDeviceRecord(const DeviceEvent& r)
    : address_(r.address), parentHubAddress_(r.parentHubAddress), idVendor_(r.idVendor), idProduct_(r.idProduct),
      connectionId_(r.connectionId), state_(r.state), numConfigurations_(r.numConfigurations),
      numInterfacesInFirstConfiguration_(r.numInterfacesInFirstConfiguration),
      firstInterfaceClass_(r.firstInterfaceClass), firstInterfaceSubClass_(r.firstInterfaceSubClass),
      firstInterfaceProtocol_(r.firstInterfaceProtocol), hideClientInfo_(r.hideClientInfo), badSerial_(r.badSerial),
      parentHubPort_(r.parentHubPort), parentHubContainerIDPrefix_(r.parentHubContainerIDPrefix),
      containerIDPrefix_(r.containerIDPrefix), numPorts_(r.numPorts), boundConnectionIp_(r.boundConnectionIp),
      connectionUUID_(r.connectionUUID), boundConnectionUUID_(r.boundConnectionUUID),
      boundConnectionIp6_(r.boundConnectionIp6), parentHubContainerID_(r.parentHubContainerID),
      containerID_(r.containerID)
{
    static_assert(std::size(kTexts) == kTextCount);
    for (std::size_t i = 0; i < kTextCount; ++i) {
        // Zero characters included: a server's text may hold them.
        texts_.append(convertedUtf8(r.*kTexts[i]));
        ends_[i] = static_cast<std::uint32_t>(texts_.size());
    }
    texts_.shrink_to_fit();
}

wxString CompactDeviceRecord::text(std::size_t which) const
{
    const std::uint32_t begin = which == 0 ? 0 : ends_[which - 1];
    const std::size_t length = ends_[which] - begin;
    const char* bytes = texts_.data() + begin;
    if (length == 0)
        return wxString();
    // A LIST expands every record: plain ASCII needs no decoding. Both ways
    // keep zero characters.
    std::wstring wide(length, L'\0');
    for (std::size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x80) {
            std::size_t decoded = 0;
            const wxWCharBuffer utf8 = wxConvUTF8.cMB2WC(bytes, length, &decoded);
            if (!utf8.data() || decoded == wxCONV_FAILED)
                return wxString();
            return wxString(utf8.data(), decoded);
        }
        wide[i] = static_cast<wchar_t>(c);
    }
    return wxString(wide);
}

DeviceEvent CompactDeviceRecord::expand() const
{
    DeviceEvent r;
    for (std::size_t i = 0; i < kTextCount; ++i)
        r.*kTexts[i] = text(i);
    r.idVendor = idVendor_;
    r.idProduct = idProduct_;
    r.address = address_;
    r.connectionId = connectionId_;
    r.state = state_;
    r.connectionUUID = connectionUUID_;
    r.boundConnectionUUID = boundConnectionUUID_;
    r.boundConnectionIp = boundConnectionIp_;
    r.boundConnectionIp6 = boundConnectionIp6_;
    r.numConfigurations = numConfigurations_;
    r.numInterfacesInFirstConfiguration = numInterfacesInFirstConfiguration_;
    r.firstInterfaceClass = firstInterfaceClass_;
    r.firstInterfaceSubClass = firstInterfaceSubClass_;
    r.firstInterfaceProtocol = firstInterfaceProtocol_;
    r.hideClientInfo = hideClientInfo_;
    r.badSerial = badSerial_;
    r.parentHubPort = parentHubPort_;
    r.parentHubAddress = parentHubAddress_;
    r.parentHubContainerID = parentHubContainerID_;
    r.parentHubContainerIDPrefix = parentHubContainerIDPrefix_;
    r.containerID = containerID_;
    r.containerIDPrefix = containerIDPrefix_;
    r.numPorts = numPorts_;
    return r;
}
