/*
 * Gives each kind of thread event the number by which posting code and handler recognise it. The
 * queue helpers take such a number as their id and put the content beside it: nothing, a long, a
 * string or a copied payload object. The id is what tells a handler which content to expect, since
 * wxThreadEvent::GetPayload has to be asked for the same type that was set. eventIdName and
 * isKnownEventId lead back from a number to the table.
 */
#pragma once
// The program-wide table of thread-event ids. Every internal request or notice
// is a wxThreadEvent of type wxEVT_THREAD whose id is one of these; the same
// numbers are the "eventId" attribute of a payload's XML form, so they never
// change. Values not listed are not used.
// Plain constants: usable from any thread.

inline constexpr int EVENT_SET_PORT_POWER = 1;
inline constexpr int EVENT_SEND_CUSTOM_EVENT = 2;
inline constexpr int EVENT_SET_CLIENT_HOOK = 3;
inline constexpr int EVENT_DEBUG_MODE_FINISHED = 4;
inline constexpr int EVENT_TOGGLE_DEBUG_MODE = 5;
inline constexpr int EVENT_SET_DRIVER_DEBUG_LEVEL = 6;
inline constexpr int EVENT_SET_SERVER_DEBUG_LEVEL = 7;
inline constexpr int EVENT_STATUS_MESSAGE = 8;
// 9 is unassigned, and so are further values below, such as 11, 19 and 30. Each number is written
// out, so adding or removing an entry shifts none of the others.
inline constexpr int EVENT_AUTO_FIND_OFF = 10;
inline constexpr int EVENT_SERVER_FOUND = 12;
inline constexpr int EVENT_AUTO_REFRESH = 13;
// Carries a whole ConnectionEvent and not a difference, so the last one handled describes the
// connection without the earlier ones.
inline constexpr int EVENT_CONNECTION_STATE = 14;
// Carries a DeviceEvent. Its address is unique only within one connection, so a handler that looks
// across connections needs connectionId as well.
inline constexpr int EVENT_DEVICE_STATE = 15;
inline constexpr int EVENT_PERFORM_USE_DEVICE = 16;
inline constexpr int EVENT_PERFORM_STOP_USING_DEVICE = 17;
inline constexpr int EVENT_RENAME_SERVER = 18;
inline constexpr int EVENT_LOOKUP_STATE_CONTROL = 20;
inline constexpr int EVENT_ADD_MANUAL_HUB = 21;
inline constexpr int EVENT_REMOVE_MANUAL_HUB = 22;
inline constexpr int EVENT_ADD_SKYREACH_ADDRESS = 23;
inline constexpr int EVENT_REMOVE_SKYREACH_ADDRESS = 24;
inline constexpr int EVENT_SET_DEVICE_NICKNAME = 25;
inline constexpr int EVENT_DEVICE_RENAME = 26;
inline constexpr int EVENT_DISPLAY_COALESCABLE_MESSAGE_BOX = 27;
inline constexpr int EVENT_DISPLAY_SINGLE_MESSAGE_BOX = 28;
inline constexpr int EVENT_APP_EXIT_REQUEST = 29;
inline constexpr int EVENT_CLOSE_CONNECTION = 31;
inline constexpr int EVENT_STOP_CONNECTION_MANAGER = 32;
inline constexpr int EVENT_CONNECTIONS_CLOSED = 33;
inline constexpr int EVENT_CONNECTION_MANAGER_STOPPED = 34;
inline constexpr int EVENT_STOP_DRIVER = 35;
inline constexpr int EVENT_SHOW = 37;
inline constexpr int EVENT_SERVER_CONFIG_CHANGED = 38;
inline constexpr int EVENT_LOG_ITEM = 39;
inline constexpr int EVENT_CLEAR_LOG = 42;
inline constexpr int EVENT_LOG_CLEARED = 43;
inline constexpr int EVENT_BIND_ACK = 45;
inline constexpr int EVENT_UNBIND_ACK = 46;
inline constexpr int EVENT_TOGGLE_AUTO_FIND = 47;
inline constexpr int EVENT_TOGGLE_AUTO_USE_ALL = 48;
inline constexpr int EVENT_TOGGLE_AUTO_USE_HUB = 49;
inline constexpr int EVENT_TOGGLE_AUTO_USE_DEVICE_PORT = 50;
inline constexpr int EVENT_TOGGLE_AUTO_USE_DEVICE = 51;
inline constexpr int EVENT_TOGGLE_AUTO_USE_PORT = 52;
inline constexpr int EVENT_AUTO_USE_DEVICE_PORT = 53;
inline constexpr int EVENT_AUTO_USE_DEVICE = 54;
inline constexpr int EVENT_AUTO_USE_HUB = 55;
inline constexpr int EVENT_AUTO_USE_PORT = 56;
inline constexpr int EVENT_USE_DEVICE = 57;
inline constexpr int EVENT_STOP_USING_DEVICE = 58;
inline constexpr int EVENT_TOGGLE_REVERSE_LOOKUP = 59;
inline constexpr int EVENT_TOGGLE_SSL_REVERSE_LOOKUP = 60;
inline constexpr int EVENT_CLOSE_ALL_CONNECTIONS = 61;
inline constexpr int EVENT_CUSTOM_COMMAND = 62;
inline constexpr int EVENT_DRIVER_COMMAND = 63;
inline constexpr int EVENT_SERVER_ADMIN_REQUEST = 64;
inline constexpr int EVENT_START_SERVER_ADMIN = 65;
// Shares the payload type EncryptedRequest with EVENT_ENCRYPTED_REQUEST (70); the id is what
// separates the two.
inline constexpr int EVENT_REMOTE_EXEC_REQUEST = 66;
inline constexpr int EVENT_REMOTE_EXEC_RESPONSE = 67;
inline constexpr int EVENT_ENCRYPTED_REQUEST = 70;
inline constexpr int EVENT_DEFER_DEVICE_USE = 71;
inline constexpr int EVENT_IGNORE_DEVICE = 72;
inline constexpr int EVENT_SEND_IGNORE_DEVICE = 73;
inline constexpr int EVENT_ADD_REVERSE_CLIENT = 74;
inline constexpr int EVENT_REMOVE_REVERSE_CLIENT = 75;
inline constexpr int EVENT_LIST_REVERSE_CLIENTS = 76;
inline constexpr int EVENT_REVERSE_CLIENTS_LIST = 77;
inline constexpr int EVENT_USER_COMMAND = 78;
inline constexpr int EVENT_REQUEST_DEVICE_PASSWORD = 79;
inline constexpr int EVENT_SEND_DEVICE_PASSWORD = 80;
inline constexpr int EVENT_SET_PRESAVED_PASSWORD = 81;
// Carries a GetPasswordPayload, whose pointers lead into the stack of the waiting thread. A
// handler must write through them only while that thread still waits, and must raise *done to
// release it.
inline constexpr int EVENT_GET_PASSWORD = 82;
inline constexpr int EVENT_CUSTOM_EVENT = 83;
inline constexpr int EVENT_RENAME_SERVER_BY_HOST_PORT = 84;
// Carries a ClearAutoUsePayload; a target of "*" covers every auto-use entry.
inline constexpr int EVENT_CLEAR_AUTO_USE = 85;
inline constexpr int EVENT_STOP_USING_ALL = 86;
inline constexpr int EVENT_STOP_USING_ALL_LOCAL = 87;
// The delayed power-on of a cycle goes through DelayedEventPoster, so the main thread does not
// block during the pause.
inline constexpr int EVENT_POWER_CYCLE_PORT = 88;
inline constexpr int EVENT_QUIT_FOR_SERVICE_INSTALL = 89;
inline constexpr int EVENT_IPC_REQUEST = 90;
inline constexpr int EVENT_BIND_PROTOCOL_HANDLER = 91;
inline constexpr int EVENT_SKYREACH_CONNECTION_AVAILABLE = 93;
inline constexpr int EVENT_TOGGLE_SKYREACH = 94;
inline constexpr int EVENT_SCAN_MANUAL_HUBS = 95;
// 96 to 100 are unassigned.
inline constexpr int EVENT_REQUEST_SERVER_TEXT = 101;
inline constexpr int EVENT_SERVER_TEXT = 102;
inline constexpr int EVENT_SEND_SERVER_TEXT = 103;
inline constexpr int EVENT_OS_TTY_DEVICE_ADDED = 104;
inline constexpr int EVENT_OS_TTY_DEVICE_BOUND = 105;
inline constexpr int EVENT_REQUEST_DEVICE_TIMES = 106;
inline constexpr int EVENT_DEVICE_TIMES = 107;
inline constexpr int EVENT_SUSPEND_CONNECTING = 108;
inline constexpr int EVENT_RESUME_CONNECTING = 109;
inline constexpr int EVENT_CLAIM_PORT = 110;
inline constexpr int EVENT_RELEASE_PORT = 111;
inline constexpr int EVENT_OS_VIDEO_DEVICE_ADDED = 112;
inline constexpr int EVENT_OS_VIDEO_DEVICE_BOUND = 113;
// In the added and bound pairs of this table the bound id is the added id plus one: 114 and 115
// here, 117 and 118 for B, 128 and 129 for C. The pairs themselves are not evenly spaced and other
// ids lie between them, so neither a range test nor a fixed step from A to C selects them.
inline constexpr int EVENT_OS_DEVICE_ADDED_A = 114;
inline constexpr int EVENT_OS_DEVICE_BOUND_A = 115;
inline constexpr int EVENT_OS_DEVICE_ADDED_B = 117;
inline constexpr int EVENT_OS_DEVICE_BOUND_B = 118;
inline constexpr int EVENT_PORT_POWER_CONTROL_ACK = 126;
inline constexpr int EVENT_OS_DEVICE_ADDED_C = 128;
inline constexpr int EVENT_OS_DEVICE_BOUND_C = 129;
inline constexpr int EVENT_OS_AUDIO_CAPTURE_DEVICE_ADDED = 131;
inline constexpr int EVENT_OS_AUDIO_CAPTURE_DEVICE_BOUND = 132;
// The answer is queued with queueThreadEventOn on the handler that asked, not on the application
// object.
inline constexpr int EVENT_GET_APPLICATION = 142;
inline constexpr int EVENT_APPLICATION_REPLY = 143;
inline constexpr int EVENT_REQUEST_DEVICE_TIME = 145;
inline constexpr int EVENT_DEVICE_TIME = 146;
inline constexpr int EVENT_AUTOPROBE_OFF = 147;
inline constexpr int EVENT_AUTOPROBE_ON = 148;
inline constexpr int EVENT_SHOW_SEARCHING_STATUS = 151;
inline constexpr int EVENT_REQUEST_AVAILABLE_GADGETS = 152;
inline constexpr int EVENT_AVAILABLE_GADGETS = 153;
inline constexpr int EVENT_SEND_TO_GADGET = 154;
// The highest number in use. A new id needs a value that no other entry has: two constants with
// equal values compile without complaint, and handlers could then no longer tell their events
// apart.
inline constexpr int EVENT_NO_OPERATION = 155;

// Name of an id of the table ("EVENT_DEVICE_STATE"), or nullptr for a value
// that is not in it. For log lines.
const char* eventIdName(int id);

// True for the ids of the table.
inline bool isKnownEventId(int id)
{
    // Relies wholly on eventIdName, so a constant added above counts as known only once that
    // function has a name for it. 15 gives true, the unassigned 9 gives false.
    return eventIdName(id) != nullptr;
}
