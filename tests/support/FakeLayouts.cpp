#include "support/FakeLayouts.h"

#include "events/ByteReader.h"
#include "events/ByteWriter.h"

#include <algorithm>

namespace {

// A prefix of the full layout, or the layout followed by zero bytes.
std::vector<std::uint8_t> cutTo(std::vector<std::uint8_t> bytes, std::size_t length)
{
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
    ByteReader id(login.clientIdField.data(), 64);
    id.fixedString(64, login.clientId);
    ByteReader host(login.clientHostNameField.data(), 64);
    host.fixedString(64, login.clientHostName);
    return login;
}

std::vector<std::uint8_t> FakeLogin::encode() const
{
    ByteWriter w(kPayloadBytes);
    w.fixedString(clientId, 64).fixedString(clientHostName, 64);
    w.bytes(version.data(), 3).u8(reserved);
    return w.take();
}

std::vector<std::uint8_t> FakeHello::encode() const
{
    ByteWriter w(kFullBytes);
    w.u8(protocolVersion);                            // 0
    w.fixedString(serverName, 128);                   // 1..128
    w.fixedString(serverSerial, 37);                  // 129..165
    w.zeros(2);                                       // 166..167
    w.bytes(uuid.data(), 16);                         // 168..183
    w.u8(major).u8(minor).u8(revision);               // 184..186
    w.u8(remoteAdmin ? 1 : 0);                        // 187
    w.fixedString(hostname, 256);                     // 188..443
    w.fixedString(interfaceName, 256);                // 444..699
    w.u8(skyReachAvailable ? 1 : 0);                  // 700
    w.u8(skyReachEnabled ? 1 : 0);                    // 701
    w.bytes(skyReachId.data(), 16);                   // 702..717
    w.bytes(skyReachPin.data(), 4);                   // 718..721
    w.u8(static_cast<std::uint8_t>(skyReachAuthorized)); // 722
    w.u8(uaspSupported ? 1 : 0);                      // 723
    return cutTo(w.take(), payloadLength);
}

std::vector<std::uint8_t> FakeDevice::encode() const
{
    ByteWriter w(kFullBytes);
    w.u16le(idVendor).u16le(idProduct);               // 0..3
    w.fixedString(vendor, 64);                        // 4..67
    w.fixedString(product, 64);                       // 68..131
    w.u32le(address);                                 // 132..135
    w.u8(deviceState);                                // 136
    w.bytes(boundConnectionUUID.data(), 16);          // 137..152
    w.bytes(boundConnectionIp.data(), 4);             // 153..156
    w.fixedString(nickname, 64);                      // 157..220
    w.u8(numConfigurations);                          // 221
    w.u8(numInterfacesInFirstConfiguration);          // 222
    w.u8(firstInterfaceClass);                        // 223
    w.u8(firstInterfaceSubClass);                     // 224
    w.u8(firstInterfaceProtocol);                     // 225
    w.fixedString(clientId, 64);                      // 226..289
    w.bytes(boundConnectionIp6.data(), 16);           // 290..305
    w.fixedString(deviceSerial, 128);                 // 306..433
    w.fixedString(boundClientHostname, 64);           // 434..497
    w.u8(hideClientInfo ? 1 : 0);                     // 498
    w.u8(parentHubPort);                              // 499
    w.u32le(parentHubAddress);                        // 500..503
    w.bytes(parentHubContainerID.data(), 16);         // 504..519
    w.u8(parentHubContainerIDPrefix);                 // 520
    w.bytes(containerID.data(), 16);                  // 521..536
    w.u8(containerIDPrefix);                          // 537
    w.u8(numPorts);                                   // 538
    w.fixedString(boundTime, 32);                     // 539..570
    return cutTo(w.take(), payloadLength);
}

std::optional<std::uint32_t> parseServerPingAck(std::span<const std::uint8_t> payload)
{
    ByteReader r(payload);
    std::uint32_t t = 0;
    if (payload.size() != 4 || !r.u32le(t))
        return std::nullopt;
    return t;
}
