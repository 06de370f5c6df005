/*
 * Decodes the server's hello in a single forward pass. parse reads the fixed base and then each
 * later group whose total length the payload reaches. Those lengths rise from group to group, so a
 * group is read only after all earlier ones, which keeps the cursor at the right offset.
 */
#include "connection/ServerHello.h"

#include "base/ByteReader.h"

#include <algorithm>

namespace {

bool readText(ByteReader& reader, std::size_t size, wxString& out)
{
    // The view consumes the whole field even when the text ends early, so the next field starts at
    // its fixed place.
    std::span<const std::uint8_t> field;
    if (!reader.view(size, field))
        return false;
    out = ServerHello::fieldText(field);
    return true;
}

} // namespace

wxString ServerHello::fieldText(std::span<const std::uint8_t> field)
{
    // Without a zero byte the search stops at the end, and the whole field is the text.
    const auto end = std::find(field.begin(), field.end(), std::uint8_t(0));
    const std::size_t length = static_cast<std::size_t>(end - field.begin());
    if (length == 0)
        return wxString();
    // The checked conversion gives an empty text for bytes that are not UTF-8.
    return wxString::FromUTF8(reinterpret_cast<const char*>(field.data()), length);
}

bool ServerHello::peekVersion(std::span<const std::uint8_t> payload, std::uint8_t& version)
{
    ByteReader reader(payload);
    return reader.u8(version);
}

bool ServerHello::parse(std::span<const std::uint8_t> payload, ServerHello& out)
{
    if (payload.size() < kBaseLength)
        return false;
    // Filled locally and copied to out only on success. The base adds up to 1 + 128 + 37 + 2 + 16
    // + 3 = 187 bytes.
    ServerHello h;
    ByteReader r(payload);
    r.u8(h.protocolVersion);
    readText(r, 128, h.serverName);
    readText(r, 37, h.serverSerial);
    r.skip(2);
    r.bytes(h.uuid.data(), h.uuid.size());
    r.u8(h.serverMajor);
    r.u8(h.serverMinor);
    r.u8(h.serverRevision);

    const std::size_t n = payload.size();
    if (n >= kRemoteAdminLength) {
        std::uint8_t b = 0;
        r.u8(b);
        h.remoteAdmin = b == 1;
        h.hasRemoteAdmin = true;
    }
    if (n >= kHostnameLength)
        h.hasHostname = readText(r, 256, h.hostname);
    if (n >= kInterfaceLength)
        h.hasInterfaceName = readText(r, 256, h.interfaceName);
    // Two flag bytes and a 16-byte id: 700 + 18 = 718. A 710-byte hello stops before this group,
    // and its last 10 bytes are ignored.
    if (n >= kSkyReachLength) {
        std::uint8_t available = 0, enabled = 0;
        r.u8(available);
        r.u8(enabled);
        r.bytes(h.skyReachId.data(), h.skyReachId.size());
        h.skyReachAvailable = available != 0;
        h.skyReachEnabled = enabled != 0;
        h.hasSkyReach = true;
    }
    if (n >= kSkyReachPinLength) {
        std::uint8_t authorized = 0;
        r.bytes(h.skyReachPin.data(), h.skyReachPin.size());
        r.u8(authorized);
        // Kept as a signed value, so a byte of 0xFF becomes -1.
        h.skyReachAuthorized = static_cast<std::int8_t>(authorized);
        h.hasSkyReachPin = true;
    }
    if (n >= kUaspLength) {
        std::uint8_t uasp = 0;
        r.u8(uasp);
        h.uaspSupported = uasp != 0;
        h.hasUasp = true;
    }
    if (!r.ok())
        return false;
    out = h;
    return true;
}
