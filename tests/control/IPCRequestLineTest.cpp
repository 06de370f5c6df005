// Splitting a control request into its command word and arguments, and which
// requests need a privileged peer.

#include <gtest/gtest.h>

#include "control/IPCCommandTable.h"
#include "control/IPCRequestLine.h"

// The request is trimmed as a whole and the word again by itself and upper-cased, but blanks
// around arguments stay: " stop using , x ,y" has the word "STOP USING" and the first argument " x
// ".
TEST(IPCRequestLineTest, SplitsTheWordAndUpToThreeArguments)
{
    struct Case {
        const char* request;
        const char* word;
        const char* a1;
        const char* a2;
        const char* a3;
        // Counts the word as a field too, and fields past the third argument, but not empty ones
        // at the end: "A,,,b,," has 4 and ",,," has 1. A blank request has 0.
        std::size_t fields;
    };
    const Case cases[] = {
        {" use,server.5 ", "USE", "server.5", "", "", 2},
        {"USE, server.5", "USE", " server.5", "", "", 2},
        {"USE,server.5,", "USE", "server.5", "", "", 2},
        {"USE,,server.5", "USE", "", "server.5", "", 3},
        {" stop using , x ,y,z,w\n", "STOP USING", " x ", "y", "z", 5},
        {"", "", "", "", "", 0},
        {"   ", "", "", "", "", 0},
        {"REVERSE ON", "REVERSE ON", "", "", "", 1},
        {"REVERSE,ON", "REVERSE", "ON", "", "", 2},
        {",,,", "", "", "", "", 1},
        {",a", "", "a", "", "", 2},
        {"USE,server.5,,", "USE", "server.5", "", "", 2},
        {"A,,,b,,", "A", "", "", "b", 4},
    };
    for (const Case& c : cases) {
        const IPCRequestLine line(c.request);
        EXPECT_EQ(line.word(), c.word) << c.request;
        EXPECT_EQ(line.a1(), c.a1) << c.request;
        EXPECT_EQ(line.a2(), c.a2) << c.request;
        EXPECT_EQ(line.a3(), c.a3) << c.request;
        EXPECT_EQ(line.fieldCount(), c.fields) << c.request;
        // The text as received is kept untrimmed, whatever the splitting did.
        EXPECT_EQ(line.received(), c.request);
    }
}

TEST(IPCRequestLineTest, DecodesUtf8UpToTheFirstZeroByte)
{
    using namespace std::string_view_literals;
    // The sv literals carry their length, so a zero byte inside them reaches decode(); a plain C
    // string would already end there and prove nothing.
    EXPECT_EQ(IPCRequestLine::decode("LIST"sv), "LIST");
    EXPECT_EQ(IPCRequestLine::decode("ECHO,a\0CONFIG_WRITE_STRING"sv), "ECHO,a");
    EXPECT_EQ(IPCRequestLine::decode("\0LIST"sv), "");
    // Two bytes become one character: 0xC3 gives the upper bits 0xC0 and 0xA9 the lower 0x29,
    // together 0xE9.
    EXPECT_EQ(IPCRequestLine::decode("\xc3\xa9"sv), wxString(wchar_t(0xe9)));
    // One invalid byte empties the whole text. Keeping the valid start would let a garbled request
    // run as LIST.
    EXPECT_EQ(IPCRequestLine::decode("LIST\xff"sv), "");
    // An over-long zero ends the text as a zero byte does.
    EXPECT_EQ(IPCRequestLine::decode("ECHO,a\xe0\x80\x80/etc/x"sv), "ECHO,a");
    EXPECT_EQ(IPCRequestLine::decode("\xe0\x80\x80"sv), "");
}

TEST(IPCRequestLineTest, RestAfterTheFirstCommaKeepsLaterCommas)
{
    // The blanks and the newline at the ends go, but the rest is not split again, so a
    // configuration value may contain commas, here "a,b".
    EXPECT_EQ(IPCRequestLine(" CONFIG_WRITE_STRING,key,a,b \n").restAfterFirstComma(), "key,a,b");
    EXPECT_EQ(IPCRequestLine("EVT").restAfterFirstComma(), "");
}

// The word is compared whole and regardless of case, so "clear log" needs privilege and "CLEAR
// LOGS" doesn't. For CUSTOM EVENT the second argument decides: it must begin with "onClient" in
// any case, and since arguments aren't trimmed, a leading blank makes it a different one.
TEST(IPCRequestLineTest, PrivilegedCommands)
{
    const struct {
        const char* request;
        bool privileged;
    } cases[] = {
        {"CONFIG_WRITE_STRING,k,v", true},
        {"config_write_bool,k,1", true},
        {"CONFIG_WRITE_INT,k,1", true},
        {"CONFIG_READ_STRING,k", true},
        {"EVT,<x/>", true},
        {"DELETE_CONFIG_ON_EXIT", true},
        {"clear log", true},
        {"CUSTOM EVENT,h.1,onClientBeforeBind=cmd", true},
        {"CUSTOM EVENT,h.1,OnClientAfterUnbind.0403.6001=REMOVE", true},
        {"CUSTOM EVENT,h.1,port=on", false},
        {"CUSTOM EVENT,h.1, onClientBeforeBind=cmd", false}, // forwarded to the server, stores nothing
        {"CONFIG_READ_BOOL,k,0", false},
        {"CONFIG_READ_INT,k,0", false},
        {"CUSTOM COMMAND,x", false},
        {"LIST", false},
        {"CLEAR LOGS", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IPCRequestLine(c.request).needsPrivilege(), c.privileged) << c.request;
}

TEST(IPCCommandTableTest, FindsWordsAndReplacesHandlers)
{
    IPCCommandTable table;
    table.add("list", [](IPCCommandContext&) { return wxString("1"); });
    table.add("LIST", [](IPCCommandContext&) { return wxString("2"); });
    table.add("USE", [](IPCCommandContext&) { return wxString("3"); });
    // Three additions leave two entries, because "list" and "LIST" are stored under the same
    // upper-case word.
    EXPECT_EQ(table.size(), 2u);
    EXPECT_NE(table.find("LIST"), nullptr);
    EXPECT_EQ(table.find("list"), nullptr); // requests are upper-cased before the look-up
    // A look-up needs the full word; the beginning of one finds nothing.
    EXPECT_EQ(table.find("LIS"), nullptr);
}
