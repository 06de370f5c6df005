// The message-type table against the protocol's numbers.

#include "connection/MessageTypes.h"

#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>

namespace {

// Every used type with its number, as the protocol defines them.
const std::map<std::string, int> kProtocolTypes = {
    {"MSG_LOGIN", 0},
    {"MSG_SERVER_HELLO", 1},
    {"MSG_HUB_LOGIN_ACK", 4},
    {"MSG_DRIVER_QUIT", 5},
    {"MSG_DRIVER_6", 6},
    {"MSG_DEVICE_UNBIND_ACK", 7},
    {"MSG_CLIENT_READY", 9},
    {"MSG_PING", 10},
    {"MSG_PING_ACK", 11},
    {"MSG_SERVER_PING", 12},
    {"MSG_CTRL_TRANSFER", 13},
    {"MSG_CTRL_TRANSFER_ACK", 14},
    {"MSG_SERVER_PING_ACK", 15},
    {"MSG_DEVICE_EVENT", 16},
    {"MSG_BULK_INT_TRANSFER", 18},
    {"MSG_BULK_INT_TRANSFER_ACK", 19},
    {"MSG_DRIVER_20", 20},
    {"MSG_DRIVER_21", 21},
    {"MSG_DRIVER_22", 22},
    {"MSG_DRIVER_23", 23},
    {"MSG_SERVER_ERROR", 24},
    {"MSG_USE_DEVICE", 25},
    {"MSG_CLEAR_HALT", 26},
    {"MSG_CLEAR_HALT_ACK", 27},
    {"MSG_DRIVER_28", 28},
    {"MSG_DRIVER_29", 29},
    {"MSG_UNLINK", 30},
    {"MSG_UNLINK_ACK", 31},
    {"MSG_DRIVER_32", 32},
    {"MSG_DRIVER_33", 33},
    {"MSG_DRIVER_34", 34},
    {"MSG_STOP_USING_DEVICE", 35},
    {"MSG_ISO_TRANSFER", 36},
    {"MSG_ISO_TRANSFER_ACK", 37},
    {"MSG_CONNECTION_CLOSED", 38},
    {"MSG_DEVICE_BIND_ACK", 39},
    {"MSG_RENAME_SERVER", 40},
    {"MSG_SERVER_CONFIG_CHANGED", 41},
    {"MSG_SET_DEVICE_NICKNAME", 42},
    {"MSG_SERVER_NOTICE", 45},
    {"MSG_SET_DEBUG_LEVEL", 46},
    {"MSG_CUSTOM_EVENT", 47},
    {"MSG_PORT_POWER_CONTROL", 48},
    {"MSG_PORT_POWER_CONTROL_ACK", 49},
    {"MSG_DRIVER_50", 50},
    {"MSG_DRIVER_51", 51},
    {"MSG_DRIVER_53", 53},
    {"MSG_START_SERVER_ADMIN", 54},
    {"MSG_START_SERVER_ADMIN_ACK", 55},
    {"MSG_REMOTE_EXEC", 56},
    {"MSG_REMOTE_EXEC_RESPONSE", 57},
    {"MSG_DRIVER_59", 59},
    {"MSG_CALLBACK", 60},
    {"MSG_IGNORE_DEVICE", 61},
    {"MSG_ADD_REVERSE_CLIENT", 62},
    {"MSG_REMOVE_REVERSE_CLIENT", 63},
    {"MSG_LIST_REVERSE_CLIENTS", 64},
    {"MSG_LIST_REVERSE_CLIENTS_ACK", 65},
    {"MSG_DEVICE_PASSWORD", 66},
    {"MSG_DEVICE_PASSWORD_ACK", 67},
    {"MSG_ENCRYPTED_REQUEST", 69},
    {"MSG_DRIVER_70", 70},
    {"MSG_DRIVER_71", 71},
    {"MSG_DRIVER_72", 72},
    {"MSG_DRIVER_73", 73},
    {"MSG_DRIVER_74", 74},
    {"MSG_TOGGLE_SKYREACH", 75},
    {"MSG_ISO_TRANSFER_ACK_V2", 76},
    {"MSG_ISO_TRANSFER_V2", 77},
    {"MSG_REQUEST_SERVER_TEXT", 78},
    {"MSG_SERVER_TEXT", 79},
    {"MSG_SEND_SERVER_TEXT", 80},
    {"MSG_REQUEST_DEVICE_TIMES", 81},
    {"MSG_DEVICE_TIMES", 82},
    {"MSG_CLAIM_PORT", 83},
    {"MSG_RELEASE_PORT", 84},
    {"MSG_REQUEST_DEVICE_TIME", 85},
    {"MSG_DEVICE_TIME", 86},
    {"MSG_AUTOPROBE_OFF", 87},
    {"MSG_AUTOPROBE_ON", 88},
    {"MSG_REQUEST_AVAILABLE_GADGETS", 89},
    {"MSG_AVAILABLE_GADGETS", 90},
    {"MSG_SEND_TO_GADGET", 91},
};

// Equality of the two maps finds a missing, an extra or a renumbered type in one comparison.
// Anyone who adds a type to the table has to add it to kProtocolTypes as well.
TEST(MessageTypes, TableHoldsExactlyTheProtocolTypes)
{
    std::map<std::string, int> table;
    // Starts below zero so that the first entry, number 0, passes the strict comparison.
    int previous = -1;
    for (const MessageTypeInfo& info : messageTypeTable()) {
        // Strictly greater, so a repeated number fails as well as a misplaced one. The map below
        // can't show an entry that is listed twice, because the second simply overwrites the
        // first.
        EXPECT_GT(info.type, previous) << info.name << " out of order";
        previous = info.type;
        table[info.name] = info.type;
    }
    EXPECT_EQ(table, kProtocolTypes);
}

TEST(MessageTypes, ConstantsMatchTheTable)
{
    // Literal numbers are used here, so that a constant and its table entry can't both be wrong in
    // the same way without being noticed.
    EXPECT_EQ(MSG_LOGIN, 0);
    EXPECT_EQ(MSG_PING, 10);
    EXPECT_EQ(MSG_DEVICE_EVENT, 16);
    EXPECT_EQ(MSG_USE_DEVICE, 25);
    EXPECT_EQ(MSG_STOP_USING_DEVICE, 35);
    EXPECT_EQ(MSG_DEVICE_BIND_ACK, 39);
    EXPECT_EQ(MSG_SEND_TO_GADGET, 91);
    // Compares addresses, not contents: the lookup has to return the table's own entry, which
    // callers may then hold as a pointer without owning it.
    for (const MessageTypeInfo& info : messageTypeTable())
        EXPECT_EQ(findMessageType(info.type), &info);
}

// Covers the gaps between the used numbers, such as 2, 3, 8 and 17, and everything above 91.
TEST(MessageTypes, UnusedNumbersHaveNoEntry)
{
    std::set<int> used;
    for (const auto& [name, number] : kProtocolTypes)
        used.insert(number);
    // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would
    // never end.
    for (int t = 0; t < 256; ++t) {
        if (used.count(t))
            continue;
        EXPECT_EQ(findMessageType(static_cast<std::uint8_t>(t)), nullptr) << t;
        // The name lookup never gives null for these numbers, so its result can be printed for any
        // type byte that arrives, while the entry lookup does give null and has to be checked.
        EXPECT_STREQ(messageTypeName(static_cast<std::uint8_t>(t)), "MSG_UNKNOWN");
    }
    // One used number as a counter-check: a function that returned "MSG_UNKNOWN" for everything
    // would pass the loop above.
    EXPECT_STREQ(messageTypeName(MSG_SERVER_HELLO), "MSG_SERVER_HELLO");
}

// One type for each direction value named here. The results are used without a null check, which
// relies on these types being in the table; a removed entry would crash this test rather than fail
// it.
TEST(MessageTypes, DirectionsOfTheConnectionTypes)
{
    EXPECT_EQ(findMessageType(MSG_LOGIN)->direction, MessageDirection::ClientToServer);
    EXPECT_EQ(findMessageType(MSG_SERVER_HELLO)->direction, MessageDirection::ServerToClient);
    EXPECT_EQ(findMessageType(MSG_CTRL_TRANSFER)->direction, MessageDirection::BridgeToServer);
    EXPECT_EQ(findMessageType(MSG_BULK_INT_TRANSFER_ACK)->direction, MessageDirection::ServerToBridge);
    EXPECT_EQ(findMessageType(MSG_CONNECTION_CLOSED)->direction, MessageDirection::Local);
    EXPECT_EQ(findMessageType(MSG_SEND_TO_GADGET)->direction, MessageDirection::Both);
}

} // namespace
