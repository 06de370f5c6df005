#pragma once
// The wire message types (byte 0 of every message) with their direction.
// This client has no use for numbers absent here. The table is
// constant data: any thread may read it.

#include <cstdint>
#include <span>

enum : std::uint8_t {
    MSG_LOGIN = 0,
    MSG_SERVER_HELLO = 1,
    MSG_HUB_LOGIN_ACK = 4,
    MSG_DRIVER_QUIT = 5,
    MSG_DRIVER_6 = 6,
    MSG_DEVICE_UNBIND_ACK = 7,
    MSG_CLIENT_READY = 9,
    MSG_PING = 10,
    MSG_PING_ACK = 11,
    MSG_SERVER_PING = 12,
    MSG_CTRL_TRANSFER = 13,
    MSG_CTRL_TRANSFER_ACK = 14,
    MSG_SERVER_PING_ACK = 15,
    MSG_DEVICE_EVENT = 16,
    MSG_BULK_INT_TRANSFER = 18,
    MSG_BULK_INT_TRANSFER_ACK = 19,
    MSG_DRIVER_20 = 20,
    MSG_DRIVER_21 = 21,
    MSG_DRIVER_22 = 22,
    MSG_DRIVER_23 = 23,
    MSG_SERVER_ERROR = 24,
    MSG_USE_DEVICE = 25,
    MSG_CLEAR_HALT = 26,
    MSG_CLEAR_HALT_ACK = 27,
    MSG_DRIVER_28 = 28,
    MSG_DRIVER_29 = 29,
    MSG_UNLINK = 30,
    MSG_UNLINK_ACK = 31,
    MSG_DRIVER_32 = 32,
    MSG_DRIVER_33 = 33,
    MSG_DRIVER_34 = 34,
    MSG_STOP_USING_DEVICE = 35,
    MSG_ISO_TRANSFER = 36,
    MSG_ISO_TRANSFER_ACK = 37,
    MSG_CONNECTION_CLOSED = 38,
    MSG_DEVICE_BIND_ACK = 39,
    MSG_RENAME_SERVER = 40,
    MSG_SERVER_CONFIG_CHANGED = 41,
    MSG_SET_DEVICE_NICKNAME = 42,
    MSG_SERVER_NOTICE = 45,
    MSG_SET_DEBUG_LEVEL = 46,
    MSG_CUSTOM_EVENT = 47,
    MSG_PORT_POWER_CONTROL = 48,
    MSG_PORT_POWER_CONTROL_ACK = 49,
    MSG_DRIVER_50 = 50,
    MSG_DRIVER_51 = 51,
    MSG_DRIVER_53 = 53,
    MSG_START_SERVER_ADMIN = 54,
    MSG_START_SERVER_ADMIN_ACK = 55,
    MSG_REMOTE_EXEC = 56,
    MSG_REMOTE_EXEC_RESPONSE = 57,
    MSG_DRIVER_59 = 59,
    MSG_CALLBACK = 60,
    MSG_IGNORE_DEVICE = 61,
    MSG_ADD_REVERSE_CLIENT = 62,
    MSG_REMOVE_REVERSE_CLIENT = 63,
    MSG_LIST_REVERSE_CLIENTS = 64,
    MSG_LIST_REVERSE_CLIENTS_ACK = 65,
    MSG_DEVICE_PASSWORD = 66,
    MSG_DEVICE_PASSWORD_ACK = 67,
    MSG_ENCRYPTED_REQUEST = 69,
    MSG_DRIVER_70 = 70,
    MSG_DRIVER_71 = 71,
    MSG_DRIVER_72 = 72,
    MSG_DRIVER_73 = 73,
    MSG_DRIVER_74 = 74,
    MSG_TOGGLE_SKYREACH = 75,
    MSG_ISO_TRANSFER_ACK_V2 = 76,
    MSG_ISO_TRANSFER_V2 = 77,
    MSG_REQUEST_SERVER_TEXT = 78,
    MSG_SERVER_TEXT = 79,
    MSG_SEND_SERVER_TEXT = 80,
    MSG_REQUEST_DEVICE_TIMES = 81,
    MSG_DEVICE_TIMES = 82,
    MSG_CLAIM_PORT = 83,
    MSG_RELEASE_PORT = 84,
    MSG_REQUEST_DEVICE_TIME = 85,
    MSG_DEVICE_TIME = 86,
    MSG_AUTOPROBE_OFF = 87,
    MSG_AUTOPROBE_ON = 88,
    MSG_REQUEST_AVAILABLE_GADGETS = 89,
    MSG_AVAILABLE_GADGETS = 90,
    MSG_SEND_TO_GADGET = 91,
};

// Who sends a type: the client, a server, the bridge to a server, a server to
// the bridge, both directions, or Local (bridge core to its platform driver
// only; such types never leave the process).
enum class MessageDirection : std::uint8_t {
    ClientToServer,
    ServerToClient,
    BridgeToServer,
    ServerToBridge,
    Both,
    Local,
};

struct MessageTypeInfo {
    std::uint8_t type;
    const char* name;
    MessageDirection direction;
};

// Every used type, in ascending order of number.
std::span<const MessageTypeInfo> messageTypeTable();
// The table entry of a type, or null for a number this client does not use.
const MessageTypeInfo* findMessageType(std::uint8_t type);
// The type's name ("MSG_PING"), or "MSG_UNKNOWN" for an unused number.
const char* messageTypeName(std::uint8_t type);
