/*
 * Keeps one table of message types and answers questions about a message number from it without
 * searching. kTypes is the source; makeIndex turns it at compile time into kIndex, which maps each
 * of the 256 possible numbers to a table row or to nothing. findMessageType goes through kIndex to
 * the row, and messageTypeName goes through findMessageType, so a new row reaches both. All of it
 * is constant data, so any thread may call in without a lock.
 */
#include "connection/MessageTypes.h"

#include <array>

namespace {

using D = MessageDirection;

// The constant is used twice, as the value and, through #, as its own spelling, so the printed
// name cannot drift from the constant. The order of number, text and direction must match the
// members of MessageTypeInfo. The type is spelled out because std::array cannot deduce its element
// type from bare braces.
#define BC_MSG(name, dir)                                                                                              \
    MessageTypeInfo                                                                                                    \
    {                                                                                                                  \
        name, #name, dir                                                                                               \
    }

// Rows may stand in any order, since lookups go by number through kIndex. A number needs a single
// row: with two, the later one wins in makeIndex and the earlier one is seen only through
// messageTypeTable. There is room for 255 rows, because the 8-bit index reserves 0.
constexpr std::array kTypes = {
    BC_MSG(MSG_LOGIN, D::ClientToServer),
    BC_MSG(MSG_SERVER_HELLO, D::ServerToClient),
    BC_MSG(MSG_HUB_LOGIN_ACK, D::Local),
    BC_MSG(MSG_DRIVER_QUIT, D::Local),
    BC_MSG(MSG_DRIVER_6, D::Local),
    // A server's release answer; the bridge core also makes it locally.
    BC_MSG(MSG_DEVICE_UNBIND_ACK, D::ServerToClient),
    BC_MSG(MSG_CLIENT_READY, D::ClientToServer),
    BC_MSG(MSG_PING, D::ClientToServer),
    BC_MSG(MSG_PING_ACK, D::ServerToClient),
    BC_MSG(MSG_SERVER_PING, D::ServerToClient),
    BC_MSG(MSG_CTRL_TRANSFER, D::BridgeToServer),
    BC_MSG(MSG_CTRL_TRANSFER_ACK, D::ServerToBridge),
    BC_MSG(MSG_SERVER_PING_ACK, D::ClientToServer),
    BC_MSG(MSG_DEVICE_EVENT, D::ServerToClient),
    BC_MSG(MSG_BULK_INT_TRANSFER, D::BridgeToServer),
    BC_MSG(MSG_BULK_INT_TRANSFER_ACK, D::ServerToBridge),
    BC_MSG(MSG_DRIVER_20, D::BridgeToServer),
    BC_MSG(MSG_DRIVER_21, D::ServerToBridge),
    BC_MSG(MSG_DRIVER_22, D::BridgeToServer),
    BC_MSG(MSG_DRIVER_23, D::ServerToBridge),
    BC_MSG(MSG_SERVER_ERROR, D::ServerToClient),
    BC_MSG(MSG_USE_DEVICE, D::ClientToServer),
    BC_MSG(MSG_CLEAR_HALT, D::BridgeToServer),
    BC_MSG(MSG_CLEAR_HALT_ACK, D::ServerToBridge),
    BC_MSG(MSG_DRIVER_28, D::BridgeToServer),
    BC_MSG(MSG_DRIVER_29, D::ServerToBridge),
    BC_MSG(MSG_UNLINK, D::BridgeToServer),
    BC_MSG(MSG_UNLINK_ACK, D::ServerToBridge),
    BC_MSG(MSG_DRIVER_32, D::ServerToBridge),
    BC_MSG(MSG_DRIVER_33, D::BridgeToServer),
    BC_MSG(MSG_DRIVER_34, D::ServerToBridge),
    // Sent by the client; a platform driver may send it too.
    BC_MSG(MSG_STOP_USING_DEVICE, D::ClientToServer),
    BC_MSG(MSG_ISO_TRANSFER, D::BridgeToServer),
    BC_MSG(MSG_ISO_TRANSFER_ACK, D::ServerToBridge),
    BC_MSG(MSG_CONNECTION_CLOSED, D::Local),
    // A server's bind answer, then passed on to the bridge.
    BC_MSG(MSG_DEVICE_BIND_ACK, D::ServerToClient),
    BC_MSG(MSG_RENAME_SERVER, D::ClientToServer),
    BC_MSG(MSG_SERVER_CONFIG_CHANGED, D::ServerToClient),
    BC_MSG(MSG_SET_DEVICE_NICKNAME, D::ClientToServer),
    BC_MSG(MSG_SERVER_NOTICE, D::ServerToClient),
    BC_MSG(MSG_SET_DEBUG_LEVEL, D::ClientToServer),
    BC_MSG(MSG_CUSTOM_EVENT, D::ClientToServer),
    BC_MSG(MSG_PORT_POWER_CONTROL, D::ClientToServer),
    BC_MSG(MSG_PORT_POWER_CONTROL_ACK, D::ServerToClient),
    BC_MSG(MSG_DRIVER_50, D::BridgeToServer),
    BC_MSG(MSG_DRIVER_51, D::BridgeToServer),
    BC_MSG(MSG_DRIVER_53, D::Local),
    BC_MSG(MSG_START_SERVER_ADMIN, D::ClientToServer),
    BC_MSG(MSG_START_SERVER_ADMIN_ACK, D::ServerToClient),
    BC_MSG(MSG_REMOTE_EXEC, D::ClientToServer),
    BC_MSG(MSG_REMOTE_EXEC_RESPONSE, D::ServerToClient),
    BC_MSG(MSG_DRIVER_59, D::BridgeToServer),
    BC_MSG(MSG_CALLBACK, D::ServerToClient),
    BC_MSG(MSG_IGNORE_DEVICE, D::ClientToServer),
    BC_MSG(MSG_ADD_REVERSE_CLIENT, D::ClientToServer),
    BC_MSG(MSG_REMOVE_REVERSE_CLIENT, D::ClientToServer),
    BC_MSG(MSG_LIST_REVERSE_CLIENTS, D::ClientToServer),
    BC_MSG(MSG_LIST_REVERSE_CLIENTS_ACK, D::ServerToClient),
    BC_MSG(MSG_DEVICE_PASSWORD, D::ClientToServer),
    BC_MSG(MSG_DEVICE_PASSWORD_ACK, D::ServerToClient),
    BC_MSG(MSG_ENCRYPTED_REQUEST, D::ClientToServer),
    BC_MSG(MSG_DRIVER_70, D::BridgeToServer),
    BC_MSG(MSG_DRIVER_71, D::ServerToBridge),
    BC_MSG(MSG_DRIVER_72, D::BridgeToServer),
    BC_MSG(MSG_DRIVER_73, D::ServerToBridge),
    BC_MSG(MSG_DRIVER_74, D::BridgeToServer),
    BC_MSG(MSG_TOGGLE_SKYREACH, D::ClientToServer),
    BC_MSG(MSG_ISO_TRANSFER_ACK_V2, D::ServerToBridge),
    BC_MSG(MSG_ISO_TRANSFER_V2, D::BridgeToServer),
    BC_MSG(MSG_REQUEST_SERVER_TEXT, D::ClientToServer),
    BC_MSG(MSG_SERVER_TEXT, D::ServerToClient),
    BC_MSG(MSG_SEND_SERVER_TEXT, D::ClientToServer),
    BC_MSG(MSG_REQUEST_DEVICE_TIMES, D::ClientToServer),
    BC_MSG(MSG_DEVICE_TIMES, D::ServerToClient),
    BC_MSG(MSG_CLAIM_PORT, D::ClientToServer),
    BC_MSG(MSG_RELEASE_PORT, D::ClientToServer),
    BC_MSG(MSG_REQUEST_DEVICE_TIME, D::ClientToServer),
    BC_MSG(MSG_DEVICE_TIME, D::ServerToClient),
    BC_MSG(MSG_AUTOPROBE_OFF, D::ClientToServer),
    BC_MSG(MSG_AUTOPROBE_ON, D::ClientToServer),
    BC_MSG(MSG_REQUEST_AVAILABLE_GADGETS, D::ClientToServer),
    BC_MSG(MSG_AVAILABLE_GADGETS, D::ServerToClient),
    // Client to server: a device with a target connection; server to client: use a device.
    BC_MSG(MSG_SEND_TO_GADGET, D::Both),
};

#undef BC_MSG

// Index by number: 0 for an unused number, else 1 + the position in kTypes.
constexpr std::array<std::uint8_t, 256> makeIndex()
{
    // The zero fill matters: a number that no row sets stays 0, which findMessageType reads as
    // unused.
    std::array<std::uint8_t, 256> index{};
    // Adding 1 keeps the first row apart from an unused number: MSG_LOGIN at position 0 is stored
    // as 1, MSG_HUB_LOGIN_ACK at position 2 as 3.
    for (std::size_t i = 0; i < kTypes.size(); ++i)
        index[kTypes[i].type] = static_cast<std::uint8_t>(i + 1);
    return index;
}

// Built at compile time, so it is ready before any static constructor runs.
constexpr std::array<std::uint8_t, 256> kIndex = makeIndex();

} // namespace

// The span refers to static data and stays valid for the whole run.
std::span<const MessageTypeInfo> messageTypeTable()
{
    return kTypes;
}

// Returns a pointer to the table's own row, which the caller must not free, or null for a number
// without a row.
const MessageTypeInfo* findMessageType(std::uint8_t type)
{
    // An 8-bit number cannot exceed 255, so it needs no range check against the 256 entries.
    const std::uint8_t slot = kIndex[type];
    // Takes off the 1 that makeIndex added: slot 3 gives kTypes[2].
    return slot ? &kTypes[slot - 1] : nullptr;
}

// The result is never null, so it can be printed without a check; numbers without a row share one
// text.
const char* messageTypeName(std::uint8_t type)
{
    const MessageTypeInfo* info = findMessageType(type);
    return info ? info->name : "MSG_UNKNOWN";
}
