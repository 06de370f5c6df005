// Parsing the virtual host controller's status files, in the kernel's own
// zero-padded format, and finding free ports in them.
#include "driver/VhciStatusTable.h"

#include <gtest/gtest.h>

namespace {

constexpr const char* kHeads = "hub port sta spd dev      sockfd local_busid\n";

// Builds a status line for an unused port: state 004 and zeros in the columns that describe a
// device. The port is padded to four digits, so 8 becomes 0008, which a parser guessing the base
// would reject as octal.
std::string free(const char* hub, unsigned port)
{
    char line[64];
    std::snprintf(line, sizeof line, "%s  %04u 004 000 00000000 000000 0-0\n", hub, port);
    return line;
}

// The bus id is derived from the port, so that each used line differs: port 15 gives "3-16". Pass
// sta = 5 for a port that is attached but has no address yet.
std::string used(const char* hub, unsigned port, unsigned sta = 6)
{
    char line[80];
    std::snprintf(line, sizeof line, "%s  %04u %03u 003 00010004 000017 3-%u\n", hub, port, sta, port + 1);
    return line;
}

// The kernel's text for one controller: hs ports base..base+7, ss base+8..base+15.
std::string controller(unsigned base, std::initializer_list<unsigned> usedPorts)
{
    std::string t = kHeads;
    for (unsigned i = 0; i < 16; ++i) {
        unsigned port = base + i;
        const char* hub = i < 8 ? "hs" : "ss";
        // usedPorts holds absolute port numbers, not positions within the file: controller(16,
        // {16}) marks the first line as used and leaves 17 as the first free hs port.
        bool isUsed = std::find(usedPorts.begin(), usedPorts.end(), port) != usedPorts.end();
        t += isUsed ? used(hub, port) : free(hub, port);
    }
    return t;
}

struct FreePortCase {
    // Becomes part of the test's name, so it must be unique and made of letters and digits.
    const char* name;
    std::string text;
    VhciLayout layout;
    VhciHub wanted;
    // The expected port, or -1 when the text holds no free port for the wanted hub.
    int port;
};

class FreePort : public ::testing::TestWithParam<FreePortCase> {};

TEST_P(FreePort, IsFoundWhereTheKernelListsIt)
{
    const FreePortCase& c = GetParam();
    EXPECT_EQ(VhciStatusTable::parse(c.text, c.layout).freePort(c.wanted), c.port);
}

// The single-file format has no hub column, so the port comes first on the line and the wanted hub
// cannot narrow the search.
const char* kOldHeads = "prt sta spd bus dev socket           local_busid\n";

// Cases that skip lines place a valid free port after the bad ones, so the expected number proves
// that parsing went on. In GarbageLinesSkipped a lone hub, a non-numeric port, an unknown hub and
// a blank line are passed over, then "hs 0003 004" is accepted with one space and no further
// columns. 99999999999 is too large for 32 bits and must not wrap into some other port.
// OldFormatFree asks for the SuperSpeed hub and still gets port 1, since that layout ignores the
// hub.
INSTANTIATE_TEST_SUITE_P(
    StatusFiles, FreePort,
    ::testing::Values(
        FreePortCase{"FreshHighSpeed", controller(0, {}), VhciLayout::Multiple, VhciHub::High, 0},
        FreePortCase{"FreshSuperSpeed", controller(0, {}), VhciLayout::Multiple, VhciHub::Super, 8},
        // hs 0 used (006) and ss 8 free: a high-speed device finds nothing in
        // this file, a SuperSpeed one port 8.
        FreePortCase{"OnlySuperFree", std::string(kHeads) + used("hs", 0) + free("ss", 8), VhciLayout::Multiple,
                     VhciHub::High, -1},
        FreePortCase{"OnlySuperFreeForSuper", std::string(kHeads) + used("hs", 0) + free("ss", 8), VhciLayout::Multiple,
                     VhciHub::Super, 8},
        FreePortCase{"LastSuperPort", controller(0, {8, 9, 10, 11, 12, 13, 14}), VhciLayout::Multiple, VhciHub::Super,
                     15},
        FreePortCase{"AllHighUsed", controller(0, {0, 1, 2, 3, 4, 5, 6, 7}), VhciLayout::Multiple, VhciHub::High, -1},
        // The second controller's file numbers its ports on from 16.
        FreePortCase{"SecondControllerFile", controller(16, {16}), VhciLayout::Multiple, VhciHub::High, 17},
        // Zero-padded numbers are decimal: 0008 and 0009 are ports 8 and 9.
        FreePortCase{"PaddedDecimal", std::string(kHeads) + used("ss", 8) + free("ss", 9), VhciLayout::Multiple,
                     VhciHub::Super, 9},
        // 005 (attached, no address yet) is not free.
        FreePortCase{"NotAssignedIsTaken", std::string(kHeads) + used("hs", 0, 5) + free("hs", 1), VhciLayout::Multiple,
                     VhciHub::High, 1},
        FreePortCase{"HeadsOnly", kHeads, VhciLayout::Multiple, VhciHub::High, -1},
        FreePortCase{"Empty", "", VhciLayout::Multiple, VhciHub::High, -1},
        // The first line is always the column heads, even when it looks like a port.
        FreePortCase{"FirstLineSkipped", free("hs", 0) + free("hs", 1), VhciLayout::Multiple, VhciHub::High, 1},
        FreePortCase{"GarbageLinesSkipped",
                     std::string(kHeads) + "hs\n" + "hs  00x1 004\n" + "xx  0002 004\n" + "\n" + "hs 0003 004\n",
                     VhciLayout::Multiple, VhciHub::High, 3},
        FreePortCase{"OverlongNumberSkipped", std::string(kHeads) + "hs  99999999999 004\n" + free("hs", 4),
                     VhciLayout::Multiple, VhciHub::High, 4},
        FreePortCase{"NoFinalLineEnd", std::string(kHeads) + "hs  0006 004 000 00000000 000000 0-0",
                     VhciLayout::Multiple, VhciHub::High, 6},
        FreePortCase{"OldFormatFree",
                     std::string(kOldHeads) + "000 006 003 00010004 ffff888001234500 3-1\n" +
                         "001 004 000 000 000 0000000000000000 0-0\n",
                     VhciLayout::Single, VhciHub::Super, 1},
        FreePortCase{"OldFormatNoFreePort", std::string(kOldHeads) + "000 006 003 00010004 ffff888001234500 3-1\n",
                     VhciLayout::Single, VhciHub::High, -1},
        FreePortCase{"OldFormatEmptyTokensSkipped", std::string(kOldHeads) + "   \n000\n" + "002 004\n",
                     VhciLayout::Single, VhciHub::High, 2}),
    [](const ::testing::TestParamInfo<FreePortCase>& info) { return info.param.name; });

TEST(VhciStatusTable, ReadsEveryColumnOfAUsedPort)
{
    VhciStatusTable t = VhciStatusTable::parse(std::string(kHeads) + used("ss", 15), VhciLayout::Multiple);
    // Fatal on failure, because the next line takes the first element.
    ASSERT_EQ(t.ports().size(), 1u);
    const VhciPortStatus& p = t.ports()[0];
    EXPECT_EQ(p.hub, VhciHub::Super);
    EXPECT_EQ(p.port, 15u);
    EXPECT_EQ(p.status, VhciStatusTable::kPortUsed);
    EXPECT_EQ(p.speed, 3u);
    // The columns differ in base: the device id is hexadecimal, while port and socket are decimal.
    // Read as hexadecimal, socket 000017 would come out as 23.
    EXPECT_EQ(p.deviceId, 0x00010004u);
    EXPECT_EQ(p.socketFd, 17u);
    EXPECT_EQ(p.localBusId, "3-16");
}

TEST(VhciStatusTable, FindsAPortByItsWholeBusId)
{
    // The longer id 3-11 is listed first on purpose: a search by prefix or substring for "3-1"
    // would stop there and answer port 0 instead of 3.
    std::string text =
        std::string(kHeads) + "hs  0000 006 003 00000004 000017 3-11\n" + "hs  0003 006 003 00000005 000018 3-1\n";
    VhciStatusTable t = VhciStatusTable::parse(text, VhciLayout::Multiple);
    EXPECT_EQ(t.portOfBusId("3-1"), 3);
    EXPECT_EQ(t.portOfBusId("3-11"), 0);
    EXPECT_EQ(t.portOfBusId("3-2"), -1);
    // An empty id must find nothing, although it is a prefix of every id in the table.
    EXPECT_EQ(t.portOfBusId(""), -1);
}

TEST(VhciStatusTable, HubFollowsTheAttachSpeed)
{
    // Speeds 1 and 3 share the hs ports; 5 needs an ss port.
    EXPECT_EQ(VhciStatusTable::hubForSpeed(1), VhciHub::High);
    EXPECT_EQ(VhciStatusTable::hubForSpeed(3), VhciHub::High);
    EXPECT_EQ(VhciStatusTable::hubForSpeed(5), VhciHub::Super);
}

} // namespace
