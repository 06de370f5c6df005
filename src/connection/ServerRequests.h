#pragma once
// Builders of the request messages a protocol handler sends to its server.
// Each returns a new wire message (usually handed to the connection's send
// queue), or null when the message would exceed the
// largest message size or memory is short. Header fields not named stay 0.
// Stateless; any thread.

#include "connection/ProtocolMessage.h"

#include <array>
#include <cstdint>
#include <span>
#include <wx/string.h>

class ServerRequests {
public:
    static constexpr std::size_t kNicknamePayloadBytes = 200;
    static constexpr std::size_t kIgnoreDevicePayloadBytes = 133;
    static constexpr std::size_t kDigestHexBytes = 32;

    // A message of the type with the address in the header and a copy of
    // the payload bytes.
    static MessagePtr build(std::uint8_t type, std::uint32_t address, std::span<const std::uint8_t> payload = {});
    // The text's UTF-8 bytes and one zero byte.
    static MessagePtr buildTextMsg(std::uint8_t type, const wxString& text);

    // MSG_CLIENT_READY: the header only.
    static MessagePtr buildClientReadyMsg();
    // MSG_USE_DEVICE, MSG_STOP_USING_DEVICE: the header with the address.
    static MessagePtr buildUseDeviceMsg(std::uint32_t address);
    static MessagePtr buildStopUsingDeviceMsg(std::uint32_t address);
    // MSG_DEVICE_PASSWORD: the MD5 digest of the password as 32 lower-case
    // hexadecimal digits, then the text before the first backslash of
    // userText (when it has one), without a zero byte. The password is the
    // text after that backslash, or the whole text.
    static MessagePtr buildDevicePasswordMsg(std::uint32_t address, const wxString& userText);
    // MSG_RENAME_SERVER: the name's UTF-8 bytes, no zero byte.
    static MessagePtr buildRenameServerMsg(const wxString& name);
    // MSG_ADD_REVERSE_CLIENT when add, else MSG_REMOVE_REVERSE_CLIENT: "host:port" and a zero byte.
    static MessagePtr buildReverseClientMsg(bool add, const wxString& host, std::uint32_t port);
    // MSG_SET_DEVICE_NICKNAME: the 200-byte record.
    static MessagePtr buildSetDeviceNicknameMsg(std::uint16_t idVendor, std::uint16_t idProduct, std::uint32_t address,
                                                const wxString& nickname, const wxString& deviceSerial);
    // MSG_IGNORE_DEVICE: the 133-byte record.
    static MessagePtr buildIgnoreDeviceMsg(std::uint16_t idVendor, std::uint16_t idProduct, bool qualifyBySerial,
                                           const wxString& deviceSerial);
    // MSG_PORT_POWER_CONTROL: the power state as a uint32 (1 / 0).
    static MessagePtr buildPortPowerMsg(std::uint32_t address, bool powerOn);
    // MSG_TOGGLE_SKYREACH: one byte, 1 on, 0 off.
    static MessagePtr buildToggleSkyReachMsg(bool on);
    // MSG_SEND_TO_GADGET: the target connection id, unsigned 16-bit.
    static MessagePtr buildSendToGadgetMsg(std::uint32_t address, std::uint16_t targetConnectionId);

    // The 32 lower-case hexadecimal digits of the MD5 digest of the bytes.
    static std::array<char, kDigestHexBytes> md5Hex(std::span<const std::uint8_t> bytes);
};
