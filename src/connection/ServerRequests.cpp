#include "connection/ServerRequests.h"

#include <cstring>
#include <mbedtls/md5.h>
#include <string>
#include <string_view>

#include "base/ByteWriter.h"
#include "connection/MessageTypes.h"
#include "connection/ProtocolMessage.h"

namespace {

std::string utf8(const wxString& text)
{
    const wxScopedCharBuffer buffer = text.utf8_str();
    // The explicit length keeps zero bytes inside the text, which a plain C-string copy would cut
    // off at.
    return std::string(buffer.data(), buffer.length());
}

// A view, not a copy: the string must outlive the span.
std::span<const std::uint8_t> bytesOf(const std::string& s)
{
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

} // namespace

MessagePtr ServerRequests::build(std::uint8_t type, std::uint32_t address, std::span<const std::uint8_t> payload)
{
    if (payload.size() > ProtocolMessage::kMaxPayloadLength)
        return nullptr;
    MessagePtr msg = allocateMessage(type, static_cast<std::uint32_t>(payload.size()));
    if (!msg)
        return nullptr;
    msg->setAddress(address);
    if (!payload.empty())
        std::memcpy(msg->payload().data(), payload.data(), payload.size());
    return msg;
}

MessagePtr ServerRequests::buildTextMsg(std::uint8_t type, const wxString& text)
{
    ByteWriter w;
    w.cString(utf8(text));
    return build(type, 0, w.data());
}

MessagePtr ServerRequests::buildClientReadyMsg()
{
    return build(MSG_CLIENT_READY, 0);
}

MessagePtr ServerRequests::buildUseDeviceMsg(std::uint32_t address)
{
    return build(MSG_USE_DEVICE, address);
}

MessagePtr ServerRequests::buildStopUsingDeviceMsg(std::uint32_t address)
{
    return build(MSG_STOP_USING_DEVICE, address);
}

std::array<char, ServerRequests::kDigestHexBytes> ServerRequests::md5Hex(std::span<const std::uint8_t> bytes)
{
    unsigned char digest[16] = {};
    mbedtls_md5_ret(bytes.data(), bytes.size(), digest);
    static constexpr char kHex[] = "0123456789abcdef";
    std::array<char, kDigestHexBytes> hex{};
    for (std::size_t i = 0; i < sizeof digest; ++i) {
        // High nibble first: a byte of 0xa7 becomes 'a' then '7'. The 16 bytes fill all 32 places,
        // so there is no terminating zero.
        hex[2 * i] = kHex[digest[i] >> 4];
        hex[2 * i + 1] = kHex[digest[i] & 0x0f];
    }
    return hex;
}

MessagePtr ServerRequests::buildDevicePasswordMsg(std::uint32_t address, const wxString& userText)
{
    const std::string text = utf8(userText);
    // A backslash is one byte in UTF-8, so splitting the bytes splits the text.
    const std::size_t slash = text.find('\\');
    const std::string_view prefix =
        slash == std::string::npos ? std::string_view() : std::string_view(text).substr(0, slash);
    const std::string_view password =
        slash == std::string::npos ? std::string_view(text) : std::string_view(text).substr(slash + 1);

    const auto hex = md5Hex({reinterpret_cast<const std::uint8_t*>(password.data()), password.size()});
    ByteWriter w(kDigestHexBytes + prefix.size());
    w.bytes(hex.data(), hex.size()).bytes(prefix.data(), prefix.size());
    return build(MSG_DEVICE_PASSWORD, address, w.data());
}

MessagePtr ServerRequests::buildRenameServerMsg(const wxString& name)
{
    return build(MSG_RENAME_SERVER, 0, bytesOf(utf8(name)));
}

MessagePtr ServerRequests::buildReverseClientMsg(bool add, const wxString& host, std::uint32_t port)
{
    const wxString text = wxString::Format("%s:%d", host, static_cast<int>(port));
    return buildTextMsg(add ? MSG_ADD_REVERSE_CLIENT : MSG_REMOVE_REVERSE_CLIENT, text);
}

MessagePtr ServerRequests::buildSetDeviceNicknameMsg(std::uint16_t idVendor, std::uint16_t idProduct,
                                                     std::uint32_t address, const wxString& nickname,
                                                     const wxString& deviceSerial)
{
    ByteWriter w(kNicknamePayloadBytes);
    w.u16le(idVendor).u16le(idProduct).u32le(address);
    w.fixedString(utf8(nickname), 64);
    w.fixedString(utf8(deviceSerial), 128);
    return build(MSG_SET_DEVICE_NICKNAME, 0, w.data());
}

MessagePtr ServerRequests::buildIgnoreDeviceMsg(std::uint16_t idVendor, std::uint16_t idProduct, bool qualifyBySerial,
                                                const wxString& deviceSerial)
{
    ByteWriter w(kIgnoreDevicePayloadBytes);
    w.u16le(idVendor).u16le(idProduct).u8(qualifyBySerial ? 1 : 0);
    if (qualifyBySerial)
        w.fixedString(utf8(deviceSerial), 128);
    else
        w.zeros(128);
    return build(MSG_IGNORE_DEVICE, 0, w.data());
}

MessagePtr ServerRequests::buildPortPowerMsg(std::uint32_t address, bool powerOn)
{
    ByteWriter w(4);
    w.u32le(powerOn ? 1 : 0);
    return build(MSG_PORT_POWER_CONTROL, address, w.data());
}

MessagePtr ServerRequests::buildToggleSkyReachMsg(bool on)
{
    const std::uint8_t flag = on ? 1 : 0;
    return build(MSG_TOGGLE_SKYREACH, 0, {&flag, 1});
}

MessagePtr ServerRequests::buildSendToGadgetMsg(std::uint32_t address, std::uint16_t targetConnectionId)
{
    ByteWriter w(2);
    w.u16le(targetConnectionId);
    return build(MSG_SEND_TO_GADGET, address, w.data());
}
