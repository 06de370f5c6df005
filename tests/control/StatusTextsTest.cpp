// The HELP, LIST and DEVICE INFO texts, built over a table of the test's own,
// and their agreement with the command set.

#include <string>
#include <vector>

#include "DispatcherFixture.h"
#include "app/StateTexts.h"
#include "control/PosixIPCServer.h"
#include "control/StatusTexts.h"

namespace {

// The list for no servers: the tree between the legend and the switches is empty, which leaves two
// blank lines. Auto-find is on unless a setting says otherwise, and the last line has no line end.
const std::string EMPTY_LIST = "Brindlecove Client IPC, below are the available devices:\n"
                               "(Value in brackets = address, * = Auto-Use)\n"
                               "\n"
                               "\n"
                               "Auto-Find currently on\n"
                               "Auto-Use All currently off\n"
                               "Reverse Lookup currently off\n"
                               "Reverse SSL Lookup currently off\n"
                               "Brindlecove Client not running as a service";

class StatusTextsTest : public EventLoopTest {
protected:
    // Each helper builds a new StatusTexts over the same application, so a setting changed between
    // two calls shows in the second text.
    std::string help() { return StatusTexts(&app_, false).getHelpText().utf8_string(); }
    std::string list(bool serviceMode = false)
    {
        return StatusTexts(&app_, serviceMode).getDeviceListText().utf8_string();
    }
    std::string info(const std::string& address)
    {
        return StatusTexts(&app_, false).getDeviceInfoText(wxString::FromUTF8(address)).utf8_string();
    }

    // The command texts of the HELP rows, in order.
    std::vector<std::string> helpCommands()
    {
        std::vector<std::string> commands;
        const std::string text = help();
        // A row is a title ending in a colon and, on the next line, the command behind four
        // blanks. The heading also ends in a colon, but a blank line follows it, so it is not
        // taken for a row.
        const std::string marker = ":\n    ";
        for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
            // The command runs to the end of its line and keeps its quotes: the Help row gives
            // "HELP" with both quotation marks.
            const std::size_t begin = at + marker.size();
            commands.push_back(text.substr(begin, text.find('\n', begin) - begin));
        }
        return commands;
    }

    DispatcherApplication app_;
};

TEST_F(StatusTextsTest, HelpHasTheHeadingTheRowsAndTheExamples)
{
    app_.invocationName = "/usr/sbin/bcclient";
    const std::string text = help();
    // rfind with position 0 can match only at the very start, so this checks what the text begins
    // with.
    EXPECT_EQ(text.rfind("\nBrindlecove Client (v6.0.2) API commands (<> = required, [] = optional, | = OR):\n\n"
                         "List devices:\n    \"LIST\"\n"
                         "Get the detailed full client state as an XML Document:\n    GET CLIENT STATE\n"
                         "Use a device:\n    \"USE,<address>[,password]\"\n",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find("Stop using all devices on all clients:\n"
                        "    \"STOP USING ALL[,<address>[:port] | <SkyReach address>]\"\n"),
              std::string::npos);
    EXPECT_NE(text.find("Shutdown the client:\n    \"EXIT\"\nHelp:\n    \"HELP\"\n"
                        "\nE.g: To get a list of devices, /usr/sbin/bcclient -t \"LIST\""
                        "\nE.g: Use a device, /usr/sbin/bcclient -t \"USE,QNAP.114\""),
              std::string::npos);
    EXPECT_EQ(text.back(), '"') << "no line end after the last example";
    // The rows found in the text and the number the class reports must agree, so a row that lost
    // its layout is noticed.
    EXPECT_EQ(helpCommands().size(), 31u);
    EXPECT_EQ(StatusTexts::helpRowCount(), 31u);
}

TEST_F(StatusTextsTest, HelpTogglesNameTheActionTheCommandWouldTake)
{
    // The titles name the opposite of the present state: what is off is offered to be turned on.
    std::string text = help();
    EXPECT_NE(text.find("Turn auto-use all devices on:\n"), std::string::npos);
    EXPECT_NE(text.find("Turn auto-find off:\n"), std::string::npos); // auto-find is on by default
    EXPECT_NE(text.find("Turn reverse lookup on:\n"), std::string::npos);
    EXPECT_NE(text.find("Turn reverse SSL lookup on:\n"), std::string::npos);

    app_.presetBool("/AutoShare/All", true);
    app_.presetBool("/General/ReverseLookup", true);
    app_.presetBool("/General/SSLReverseLookup", true);
    // The key for auto-find is not set, so the application's default decides, and the title
    // changes with it.
    app_.autoFindDefault = false; // started with auto-find off, key not written
    text = help();
    EXPECT_NE(text.find("Turn auto-use all devices off:\n"), std::string::npos);
    EXPECT_NE(text.find("Turn auto-find on:\n"), std::string::npos);
    EXPECT_NE(text.find("Turn reverse lookup off:\n"), std::string::npos);
    EXPECT_NE(text.find("Turn reverse SSL lookup off:\n"), std::string::npos);
}

TEST_F(StatusTextsTest, HelpListsOnlyCommandsTheDispatcherAccepts)
{
    PosixIPCServer::Options o;
    // These paths need not exist: pipes and socket are made at the start, which does not happen
    // here.
    o.endpoints.requestPipe = "/nonexistent/req";
    o.endpoints.responsePipe = "/nonexistent/resp";
    o.endpoints.socketDirectory = "/nonexistent/dir";
    PosixIPCServer server(&app_, false, o); // not started: only its command table is used
    for (std::string command : helpCommands()) {
        // Some rows, such as GET CLIENT STATE, have no quotes. Where there are any, one character
        // is cut from each end.
        if (!command.empty() && command.front() == '"')
            command = command.substr(1, command.size() - 2);
        // Keeps what comes before the arguments: "USE,<address>[,password]" gives "USE", and "STOP
        // USING ALL[,<address>..." gives "STOP USING ALL".
        const std::string word = command.substr(0, command.find_first_of(",["));
        EXPECT_NE(server.commands().find(wxString::FromUTF8(word)), nullptr) << word;
    }
}

TEST_F(StatusTextsTest, ListWithoutServersHasHeadingLegendStatesAndServiceLine)
{
    EXPECT_EQ(list(), EMPTY_LIST);
    const std::string service = list(true);
    // Compares just the text after the last line end, the line that depends on service mode.
    EXPECT_EQ(service.substr(service.rfind('\n') + 1), "Brindlecove Client is running as a service");
}

TEST_F(StatusTextsTest, ListShowsTheTreeAndTheSwitches)
{
    app_.addServer(1, "hub1");
    app_.addDevice(1, 5);
    app_.presetBool("/General/AutoFind", false);
    app_.presetBool("/AutoShare/All", true);
    app_.presetBool("/General/ReverseLookup", true);
    // The tree comes from the class that writes it, so this test is about what surrounds the tree
    // and not its layout. The check below makes sure that the tree holds the device and the
    // comparison means something.
    const std::string tree = StateTexts(app_.table, app_).getServersAndDevicesText().utf8_string();
    ASSERT_NE(tree.find("(hub1.5)"), std::string::npos) << tree;
    // With an empty tree this would be the same run of line ends as in EMPTY_LIST.
    EXPECT_EQ(list(), "Brindlecove Client IPC, below are the available devices:\n"
                      "(Value in brackets = address, * = Auto-Use)\n\n" +
                          tree +
                          "\nAuto-Find currently off\n"
                          "Auto-Use All currently on\n"
                          "Reverse Lookup currently on\n"
                          "Reverse SSL Lookup currently off\n"
                          "Brindlecove Client not running as a service");
}

TEST_F(StatusTextsTest, DeviceInfoLines)
{
    app_.addServer(1, "hub1");
    app_.addDevice(1, 5);
    app_.addDevice(1, 6, "Scanner", [](DeviceEvent& full) {
        full.idVendor = 0xabc;
        full.idProduct = 0x1;
        full.deviceSerial = "SN-1";
        full.nickname = "Desk scanner";
        full.clientId = "me";
        full.boundConnectionUUID = full.connectionUUID;
    });
    app_.addDevice(1, 7, "USB Disk", [](DeviceEvent& hidden) {
        hidden.clientId = "bob";
        hidden.boundConnectionUUID.fill(0x55);
        hidden.hideClientInfo = true;
    });
    app_.addDevice(1, 8, "USB Disk", [](DeviceEvent& other) {
        other.clientId = "alice";
        other.boundConnectionUUID.fill(0x55);
        other.boundConnectionIp = {192, 0, 2, 9};
        other.boundClientHostname = "alice-pc";
    });
    app_.addDevice(1, 9, "USB Disk", [](DeviceEvent& six) {
        six.clientId = "carol";
        six.boundConnectionUUID.fill(0x55);
        six.boundConnectionIp6[15] = 1;
    });

    EXPECT_EQ(info("hub1.5"), "ADDRESS: hub1.5\nVENDOR: Maker\nVENDOR ID: 0x0403\nPRODUCT: USB Disk\n"
                              "PRODUCT ID: 0x6001\nIN USE BY: NO ONE\n");
    EXPECT_EQ(info("HUB1.6"), "ADDRESS: hub1.6\nVENDOR: Maker\nVENDOR ID: 0x0abc\nPRODUCT: Scanner\n"
                              "PRODUCT ID: 0x0001\nSERIAL: SN-1\nNICKNAME: Desk scanner\nIN USE BY: YOU\n");
    const std::string someone = info("hub1.7");
    EXPECT_EQ(someone.substr(someone.rfind('\n') + 1), "IN USE BY: SOMEONE");
    const std::string byAlice = info("hub1.8");
    EXPECT_EQ(byAlice.substr(byAlice.rfind("IN USE BY")), "IN USE BY: alice AT 192.0.2.9 (alice-pc)\n");
    const std::string byCarol = info("hub1.9");
    EXPECT_EQ(byCarol.substr(byCarol.rfind("IN USE BY")), "IN USE BY: carol AT ::1\n");
}

TEST_F(StatusTextsTest, DeviceInfoOfUnknownOrUnresolvedDevices)
{
    app_.addServer(1, "hub1");
    app_.addDevice(1, 5);
    EXPECT_EQ(info("hub1.6"), "");     // no such device
    // 8589934597 is 2 * 2^32 + 5: the upper half is the connection, the lower half the device.
    EXPECT_EQ(info("8589934597"), ""); // connection 2 is not in the table
    // An address that cannot be resolved gives an error, while a well-formed one without a device
    // gives an empty text.
    EXPECT_EQ(info("nohost.5"), "ERROR: invalid address");
    EXPECT_EQ(info("hub1.-5"), "ERROR: invalid address");
    EXPECT_EQ(info(""), "ERROR: invalid address");
}

TEST_F(StatusTextsTest, ServerWithoutHostNameShowsTheNumberThatResolvesBack)
{
    app_.addServer(3, "");
    app_.addDevice(3, 7);
    // 3 * 2^32 + 7 = 12884901895. The number goes in as the address and must come out as the
    // address, both here and in the list.
    const std::string number = std::to_string((3ull << 32) + 7);
    const std::string text = info(number);
    EXPECT_EQ(text.substr(0, text.find('\n')), "ADDRESS: " + number);
    EXPECT_NE(list().find("(" + number + ")"), std::string::npos) << list();
}

TEST_F(StatusTextsTest, TextsWithoutAnApplication)
{
    // Without an application the texts fall back to the same defaults as an empty table.
    StatusTexts texts(nullptr, false);
    EXPECT_EQ(texts.getDeviceListText().utf8_string(), EMPTY_LIST);
    // A plain number needs no host lookup, so it is valid and simply finds no device; "a.5" names
    // a host that cannot be looked up.
    EXPECT_EQ(texts.getDeviceInfoText("5").utf8_string(), "");
    EXPECT_EQ(texts.getDeviceInfoText("a.5").utf8_string(), "ERROR: invalid address");
    // The two blanks before -t are where the program's name would stand; without an application it
    // is empty.
    EXPECT_NE(texts.getHelpText().utf8_string().find("\nE.g: Use a device,  -t \"USE,QNAP.114\""), std::string::npos);
}

} // namespace
