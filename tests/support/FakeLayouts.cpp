/*
 * Converts between payload structs and their fixed byte layouts. The encode() methods write fields
 * one after another, so each field's offset is the sum of the widths before it, and three of them
 * finish in cutTo() to set the final length. The parsers check the payload size first, read the
 * fields in layout order, and return nullopt for input that breaks the layout. Those that take an
 * error pointer fill it only on failure and accept null.
 */
#include "support/FakeLayouts.h"

#include "base/ByteReader.h"
#include "base/ByteWriter.h"

#include <algorithm>

namespace {

// A prefix of the full layout, or the layout followed by zero bytes.
std::vector<std::uint8_t> cutTo(std::vector<std::uint8_t> bytes, std::size_t length)
{
    // Does both jobs: a hello cut to 700 bytes ends just before skyReachAvailable, while a length
    // of 730 adds six zero bytes after the full 724.
    bytes.resize(length, 0);
    return bytes;
}

} // namespace

std::optional<FakeLogin> FakeLogin::parse(std::span<const std::uint8_t> payload, std::string* error)
{
    if (payload.size() != kPayloadBytes) {
        if (error)
            *error = "login payload is " + std::to_string(payload.size()) + " bytes, not 132";
        return std::nullopt;
    }
    ByteReader r(payload);
    FakeLogin login;
    r.bytes(login.clientIdField.data(), 64);
    r.bytes(login.clientHostNameField.data(), 64);
    r.bytes(login.version.data(), 3);
    r.u8(login.reserved);
    // The text is read from the copied raw field through a second reader, so the field itself
    // keeps all 64 bytes for tests to inspect.
    ByteReader id(login.clientIdField.data(), 64);
    id.fixedString(64, login.clientId);
    ByteReader host(login.clientHostNameField.data(), 64);
    host.fixedString(64, login.clientHostName);
    return login;
}

std::vector<std::uint8_t> FakeLogin::encode() const
{
    ByteWriter w(kPayloadBytes);
    // Built from the text members; the raw field arrays are not used, so changing those has no
    // effect on the output.
    w.fixedString(clientId, 64).fixedString(clientHostName, 64);
    w.bytes(version.data(), 3).u8(reserved);
    return w.take();
}

std::vector<std::uint8_t> FakeHello::encode() const
{
    ByteWriter w(kFullBytes);
    w.u8(protocolVersion);                               // 0
    w.fixedString(serverName, 128);                      // 1..128
    w.fixedString(serverSerial, 37);                     // 129..165
    // Filler that keeps the uuid in place: serverSerial ends at 129 + 37 = 166, and two more bytes
    // reach 168.
    w.zeros(2);                                          // 166..167
    w.bytes(uuid.data(), 16);                            // 168..183
    w.u8(major).u8(minor).u8(revision);                  // 184..186
    w.u8(remoteAdmin ? 1 : 0);                           // 187
    w.fixedString(hostname, 256);                        // 188..443
    w.fixedString(interfaceName, 256);                   // 444..699
    w.u8(skyReachAvailable ? 1 : 0);                     // 700
    w.u8(skyReachEnabled ? 1 : 0);                       // 701
    w.bytes(skyReachId.data(), 16);                      // 702..717
    w.bytes(skyReachPin.data(), 4);                      // 718..721
    // The cast keeps the bit pattern of a signed value, so -1 goes out as 0xff.
    w.u8(static_cast<std::uint8_t>(skyReachAuthorized)); // 722
    w.u8(uaspSupported ? 1 : 0);                         // 723
    return cutTo(w.take(), payloadLength);
}

std::vector<std::uint8_t> FakeDevice::encode() const
{
    // Adding, removing or resizing a field here shifts every later one, so the offsets on the
    // right and kFullBytes must change with it.
    ByteWriter w(kFullBytes);
    w.u16le(idVendor).u16le(idProduct);       // 0..3
    w.fixedString(vendor, 64);                // 4..67
    w.fixedString(product, 64);               // 68..131
    w.u32le(address);                         // 132..135
    w.u8(deviceState);                        // 136
    w.bytes(boundConnectionUUID.data(), 16);  // 137..152
    w.bytes(boundConnectionIp.data(), 4);     // 153..156
    w.fixedString(nickname, 64);              // 157..220
    w.u8(numConfigurations);                  // 221
    w.u8(numInterfacesInFirstConfiguration);  // 222
    w.u8(firstInterfaceClass);                // 223
    w.u8(firstInterfaceSubClass);             // 224
    w.u8(firstInterfaceProtocol);             // 225
    w.fixedString(clientId, 64);              // 226..289
    w.bytes(boundConnectionIp6.data(), 16);   // 290..305
    w.fixedString(deviceSerial, 128);         // 306..433
    w.fixedString(boundClientHostname, 64);   // 434..497
    w.u8(hideClientInfo ? 1 : 0);             // 498
    w.u8(parentHubPort);                      // 499
    w.u32le(parentHubAddress);                // 500..503
    w.bytes(parentHubContainerID.data(), 16); // 504..519
    w.u8(parentHubContainerIDPrefix);         // 520
    w.bytes(containerID.data(), 16);          // 521..536
    w.u8(containerIDPrefix);                  // 537
    w.u8(numPorts);                           // 538
    w.fixedString(boundTime, 32);             // 539..570
    // A payloadLength of 290, for example, ends the record right after clientId and drops
    // everything from boundConnectionIp6 on.
    return cutTo(w.take(), payloadLength);
}

std::optional<std::uint32_t> parseServerPingAck(std::span<const std::uint8_t> payload)
{
    ByteReader r(payload);
    std::uint32_t t = 0;
    // The size test is what refuses longer payloads; the read alone would only notice missing
    // bytes.
    if (payload.size() != 4 || !r.u32le(t))
        return std::nullopt;
    return t;
}

// ---- Requests from the client ----

namespace {

bool exactSize(std::span<const std::uint8_t> payload, std::size_t size, const char* what, std::string* error)
{
    // Once this passes, the calling parser can read all its fields without checking each read,
    // because their widths add up to the same size.
    if (payload.size() == size)
        return true;
    if (error)
        *error =
            std::string(what) + " payload is " + std::to_string(payload.size()) + " bytes, not " + std::to_string(size);
    return false;
}

template <std::size_t N> std::string textOfField(const std::array<std::uint8_t, N>& field)
{
    // Stops at the first zero byte or at the end of the array, so a field filled to its last byte
    // without a terminator is accepted whole.
    std::size_t n = 0;
    while (n < N && field[n] != 0)
        ++n;
    return std::string(reinterpret_cast<const char*>(field.data()), n);
}

} // namespace

std::optional<FakeNicknameRequest> FakeNicknameRequest::parse(std::span<const std::uint8_t> payload, std::string* error)
{
    if (!exactSize(payload, kPayloadBytes, "nickname", error))
        return std::nullopt;
    ByteReader r(payload);
    FakeNicknameRequest q;
    // The widths 2 + 2 + 4 + 64 + 128 make up the 200 bytes checked above.
    r.u16le(q.idVendor);
    r.u16le(q.idProduct);
    r.u32le(q.address);
    r.bytes(q.nicknameField.data(), q.nicknameField.size());
    r.bytes(q.deviceSerialField.data(), q.deviceSerialField.size());
    // Only the text before the first zero lands here; bytes after it remain visible in
    // nicknameField.
    q.nickname = textOfField(q.nicknameField);
    q.deviceSerial = textOfField(q.deviceSerialField);
    return q;
}

std::optional<FakeIgnoreRequest> FakeIgnoreRequest::parse(std::span<const std::uint8_t> payload, std::string* error)
{
    if (!exactSize(payload, kPayloadBytes, "ignore-device", error))
        return std::nullopt;
    ByteReader r(payload);
    FakeIgnoreRequest q;
    r.u16le(q.idVendor);
    r.u16le(q.idProduct);
    r.u8(q.qualifyBySerial);
    r.bytes(q.deviceSerialField.data(), q.deviceSerialField.size());
    // A flag of 2 or more rejects the whole request, even though its size was right.
    if (q.qualifyBySerial > 1) {
        if (error)
            *error = "qualify-by-serial flag is " + std::to_string(q.qualifyBySerial);
        return std::nullopt;
    }
    q.deviceSerial = textOfField(q.deviceSerialField);
    return q;
}

std::optional<FakePasswordRequest> FakePasswordRequest::parse(std::span<const std::uint8_t> payload, std::string* error)
{
    // Only a minimum applies, since the prefix has no fixed length: 32 bytes give an empty prefix,
    // 40 bytes one of 8 characters.
    if (payload.size() < 32) {
        if (error)
            *error = "password payload is " + std::to_string(payload.size()) + " bytes, shorter than its digest";
        return std::nullopt;
    }
    FakePasswordRequest q;
    q.digestHex.assign(reinterpret_cast<const char*>(payload.data()), 32);
    for (char c : q.digestHex) {
        // Upper-case A to F is refused too, so a digest has just one accepted spelling.
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            if (error)
                *error = "digest is not 32 lower-case hexadecimal digits";
            return std::nullopt;
        }
    }
    q.prefix.assign(reinterpret_cast<const char*>(payload.data()) + 32, payload.size() - 32);
    if (q.prefix.find('\0') != std::string::npos) {
        if (error)
            *error = "prefix holds a zero byte";
        return std::nullopt;
    }
    return q;
}

std::optional<std::string> parseFakeZeroEndedText(std::span<const std::uint8_t> payload, std::string* error)
{
    // The empty test must come first, because back() on an empty span is undefined.
    if (payload.empty() || payload.back() != 0) {
        if (error)
            *error = "text does not end with a zero byte";
        return std::nullopt;
    }
    const std::size_t n = payload.size() - 1;
    // Searches all but the last byte. For 'a', 'b', 0 the length is 2 and the result is "ab"; a
    // lone zero byte gives an empty string, which is a valid result and differs from nullopt.
    if (std::find(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(n), 0) !=
        payload.begin() + static_cast<std::ptrdiff_t>(n)) {
        if (error)
            *error = "zero byte inside the text";
        return std::nullopt;
    }
    return std::string(reinterpret_cast<const char*>(payload.data()), n);
}

std::optional<std::uint32_t> parseFakePortPower(std::span<const std::uint8_t> payload)
{
    if (payload.size() != 4)
        return std::nullopt;
    ByteReader r(payload);
    std::uint32_t v = 0;
    // Little-endian: the bytes 01 02 00 00 give 513.
    r.u32le(v);
    return v;
}

std::optional<bool> parseFakeToggleSkyReach(std::span<const std::uint8_t> payload)
{
    // The size is tested before the byte is indexed. Callers must tell nullopt (malformed) from a
    // contained false (switch off).
    if (payload.size() != 1 || payload[0] > 1)
        return std::nullopt;
    return payload[0] == 1;
}

std::optional<std::uint16_t> parseFakeSendToGadget(std::span<const std::uint8_t> payload)
{
    // Checked up front, so the read below has exactly the two bytes it needs.
    if (payload.size() != 2)
        return std::nullopt;
    ByteReader r(payload);
    std::uint16_t v = 0;
    r.u16le(v);
    return v;
}

// ---- Notices the server sends ----

std::vector<std::uint8_t> FakeConfigChange::encode() const
{
    // interfaceName is 37 bytes wide here but 256 in the hello, so the two layouts cannot share
    // code by offset. The four filler bytes take the position from 165 to 169, where the flags
    // start.
    ByteWriter w(kFullBytes);
    w.fixedString(serverName, 128);                      // 0..127
    w.fixedString(interfaceName, 37);                    // 128..164
    w.zeros(4);                                          // 165..168
    w.u8(skyReachAvailable ? 1 : 0);                     // 169
    w.u8(skyReachEnabled ? 1 : 0);                       // 170
    w.bytes(skyReachId.data(), 16);                      // 171..186
    w.bytes(skyReachPin.data(), 4);                      // 187..190
    w.u8(static_cast<std::uint8_t>(skyReachAuthorized)); // 191
    return cutTo(w.take(), payloadLength);
}
