/*
 * Checks that the application object used by tests keeps its settings in a real file of its own
 * and returns the texts a test gives it. Settings are preset on the object and read back with
 * defaults that differ from them, so a silent fallback to the default would fail.
 */
#include "support/TestApplication.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace {

TEST(TestApplication, SettingsGoThroughARealFileInItsOwnDirectory)
{
    std::filesystem::path directory;
    {
        TestApplication app;
        directory = app.directory().utf8_string();
        ASSERT_TRUE(std::filesystem::is_directory(directory));

        app.presetString("/General/Language", "FR-FR");
        app.presetBool("/General/AutoFind", false);
        app.presetLong("/Transport/PingInterval", 15);
        EXPECT_TRUE(std::filesystem::exists(app.settingsFilePath().utf8_string()));

        // Reads through the base class, the way code under test sees the settings.
        Application& asInterface = app;
        EXPECT_EQ(asInterface.readString("/General/Language", "EN-US"), "FR-FR");
        EXPECT_FALSE(asInterface.readBool("/General/AutoFind", true));
        EXPECT_EQ(asInterface.readInt("/Transport/PingInterval", 0), 15);
        EXPECT_TRUE(asInterface.writeString("/General/Other", "x"));
        wxString out;
        EXPECT_TRUE(asInterface.readString("/General/Other", out));
        EXPECT_EQ(out, "x");
    }
    // The inner scope has ended, so the object must have removed its directory.
    EXPECT_FALSE(std::filesystem::exists(directory));
}

TEST(TestApplication, PeerTextsAndLogPathAreWhatTheTestSet)
{
    TestApplication app;
    EXPECT_EQ(app.getConnectionIpAsString(3), "");
    EXPECT_EQ(app.getSSLPeerInfoString(3), "");
    EXPECT_EQ(app.getLogPath(), "OSEventLog");

    app.setConnectionIp(3, "192.0.2.7");
    app.setSSLPeerInfo(3, "CN=server");
    app.setLogPath("/tmp/client.log");
    EXPECT_EQ(app.getConnectionIpAsString(3), "192.0.2.7");
    EXPECT_EQ(app.getSSLPeerInfoString(3), "CN=server");
    // Texts are kept per connection: setting 3 leaves 4 empty.
    EXPECT_EQ(app.getConnectionIpAsString(4), "");
    EXPECT_EQ(app.getLogPath(), "/tmp/client.log");
    EXPECT_FALSE(app.hasCmdLineArg("c"));
}

// Both objects are alive at once, so a shared path or a leaked value would show.
TEST(TestApplication, TwoInstancesDoNotShareAFile)
{
    TestApplication first;
    TestApplication second;
    EXPECT_NE(first.settingsFilePath(), second.settingsFilePath());
    first.presetString("/General/A", "1");
    EXPECT_EQ(second.readString("/General/A", "none"), "none");
}

} // namespace
