/*
 * Checks text lookup at three levels: the embedded language.txt itself, lookupLanguageString on
 * one named section, and getLocalizedString, which follows currentLanguage and falls back. The
 * expected texts are tied to the built-in table, so editing that table can break these tests. The
 * structure test parses the table on its own, without the lookup code, and bounds how much each
 * translation may lack. Tests that change currentLanguage use the fixture, as the variable is
 * shared by the whole process.
 */
#include "base/LocalizedStrings.h"

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/Globals.h"
#include "resources/EmbeddedResources.h"

namespace {

// The current language is process-wide; each test sets it and puts it back.
class LanguageTest : public ::testing::Test {
protected:
    void SetUp() override { saved_ = currentLanguage; }
    // Runs after a failed assertion too, so a broken test does not pass its language on to the
    // next one.
    void TearDown() override { currentLanguage = saved_; }
    wxString saved_;
};

// The expected text is UTF-8 and is compared with utf8_string(), so the outcome does not hang on
// the locale.
struct Lookup {
    const char* language;
    const char* key;
    const char* expected;
};

// For FR-FR, SHOW_MENU_ITEM misses in French and is found in English, giving "Show"; NO_SUCH_KEY
// misses in both and comes back as the key itself.
TEST_F(LanguageTest, FallsBackToEnglishThenToTheKey)
{
    // ERROR_USING_DEVICE must come back with a real line feed, while
    // MANAGE_IGNORES_COLUMN_HEADINGS must keep its backslash and t as two characters.
    const Lookup cases[] = {
        {"FR-FR", "CANCEL_BUTTON_LABEL", "Annuler"},
        {"FR-FR", "ERROR_USING_DEVICE", "Une erreur s'est produite lors de l'utilisation de ce périphérique.\n%s"},
        {"FR-FR", "SHOW_MENU_ITEM", "Show"}, // French lacks it
        {"FR-FR", "PLEASE_WAIT_SEARCHING_HUBS", "(Please wait, searching for servers...)"},
        {"DE-DE", "GERMAN_LANGUAGE", "Deutsch"},
        {"de-de", "GERMAN_LANGUAGE", "German"},                                  // codes are case-sensitive
        {"XX-XX", "CANCEL_BUTTON_LABEL", "Cancel"},                              // no such section
        {"", "NOT_AUTHORIZED", "You are not authorized to access this device."}, // before start-up
        {"EN-US", "NO_SUCH_KEY", "NO_SUCH_KEY"},
        {"FR-FR", "NO_SUCH_KEY", "NO_SUCH_KEY"},
        {"EN-US", " NOT_AUTHORIZED", " NOT_AUTHORIZED"}, // keys are not trimmed
        {"EN-US", "not_authorized", "not_authorized"},
        {"EN-US", "IMAGE_FORMAT_LABEL", "IMAGE_FORMAT_LABEL"}, // only Chinese holds it
        {"ZH-CN", "IMAGE_FORMAT_LABEL", "图像格式:"},
        {"ZH-CN", "TIDEPOOL_PASSWORD_INCORRECT", "The password is incorrect."},
        {"EN-US", "MANAGE_IGNORES_COLUMN_HEADINGS", "Device\\tServer\\tSerial number"},
        {" EN-US", "CANCEL_BUTTON_LABEL", "Cancel"}, // headers compare whole
    };
    for (const Lookup& c : cases) {
        currentLanguage = wxString::FromUTF8(c.language);
        EXPECT_EQ(getLocalizedString(wxString::FromUTF8(c.key)).utf8_string(), c.expected)
            << c.language << " / " << c.key;
    }
}

TEST_F(LanguageTest, EnglishTextsNamedInTheCode)
{
    // Placeholders such as %s must come back unfilled, since formatting is left to the caller.
    const std::pair<const char*, const char*> texts[] = {
        {"ERROR_USING_DEVICE", "There was a error using this device.\n%s"},
        {"NOT_AUTHORIZED", "You are not authorized to access this device."},
        {"UNAUTHORIZED_AUTO_USE_HUB_DEVICE",
         "Note, you are auto-using server '%s' but you are not authorized to use attached device '%s'"},
        {"AUTO_USE_OFF_FOR_DEVICE_PORT", "(Auto-Use now off for this device/port)"},
        {"AUTO_USE_OFF_FOR_DEVICE", "(Auto-Use now off for this device)"},
        {"AUTO_USE_OFF_FOR_PORT", "(Auto-Use now off for this port)"},
        {"AUTO_USE_OFF_FOR_HUB", "(Auto-Use now off for this server)"},
        {"AUTO_USE_OFF", "(Auto-Use all is now off)"},
        {"QUIT_WHILE_USING_MSG", "You are currently using USB devices.\n\nAre you sure you want to quit?"},
        {"INSTALL_SERVICE_BUSY_USING_MSG",
         "You must stop using all USB devices before installing the client as a service"},
        {"GET_SSL_PASSWORD", "Enter the SSL certificate password:"},
        {"PLEASE_WAIT_SEARCHING_HUBS", "(Please wait, searching for servers...)"},
        {"LOGFILE_OPEN_ERROR_MSG", "The log file %s cannot be opened (%s)"},
    };
    currentLanguage = "EN-US";
    for (const auto& [key, text] : texts) {
        EXPECT_EQ(getLocalizedString(key).utf8_string(), text) << key;
        // Naming the section bypasses the fallback, so this proves that the text stands in the
        // English section itself and is not a returned key.
        EXPECT_EQ(lookupLanguageString(key, "EN-US").utf8_string(), text) << key;
    }
}

// This lookup takes its language as an argument and never falls back: SHOW_MENU_ITEM is empty for
// FR-FR here, though getLocalizedString gives "Show". Nothing here sets currentLanguage, so the
// fixture is not needed.
TEST(LanguageLookup, MissingSectionOrKeyGivesEmpty)
{
    EXPECT_TRUE(lookupLanguageString("CANCEL_BUTTON_LABEL", "XX-XX").empty());
    EXPECT_TRUE(lookupLanguageString("SHOW_MENU_ITEM", "FR-FR").empty());
    EXPECT_TRUE(lookupLanguageString("CANCEL_BUTTON_LABEL", "").empty());
    EXPECT_EQ(lookupLanguageString("CANCEL_BUTTON_LABEL", "KO-KO").utf8_string(), "취소");
}

TEST(EmbeddedResources, LanguageTableIsBuiltIn)
{
    const wxString table = GetResource("language.txt");
    ASSERT_FALSE(table.empty());
    EXPECT_TRUE(table.StartsWith("EN-US\n"));
    EXPECT_FALSE(table.EndsWith("\n"));
    // With CRLF line ends a blank separator line would hold a carriage return and no longer count
    // as empty.
    EXPECT_EQ(table.find('\r'), wxString::npos);
    // A byte order mark would become part of the first section's code.
    EXPECT_NE(table[0], wxUniChar(0xFEFF));

    // Resource names are matched with case, and an unknown name gives an empty string, not an
    // error.
    EXPECT_TRUE(GetResource("Language.txt").empty());
    EXPECT_TRUE(GetResource("language.TXT").empty());
    EXPECT_TRUE(GetResource("").empty());
}

// Sections in order; every section but English holds only English keys (the
// three Chinese-only keys aside) and lacks some, so lookups fall back.
TEST(EmbeddedResources, LanguageTableStructure)
{
    // Parsed as UTF-8 bytes; the separators are ASCII and cannot occur inside a multi-byte
    // character.
    const std::string table = GetResource("language.txt").utf8_string();
    std::vector<std::string> codes;
    std::vector<std::vector<std::string>> keys;
    bool header = true;
    std::size_t start = 0;
    // The last line has no line feed, so end becomes the table size and start moves one past it,
    // which ends the loop.
    while (start <= table.size()) {
        std::size_t end = table.find('\n', start);
        if (end == std::string::npos)
            end = table.size();
        const std::string line = table.substr(start, end - start);
        start = end + 1;
        // A blank line only announces a header, so several in a row do not create empty sections.
        if (line.empty()) {
            header = true;
            continue;
        }
        if (header) {
            ASSERT_EQ(line.find('='), std::string::npos) << line;
            codes.push_back(line);
            // Opened together with its code, so codes[s] and keys[s] always describe the same
            // section.
            keys.emplace_back();
            header = false;
            continue;
        }
        const std::size_t equals = line.find('=');
        ASSERT_NE(equals, std::string::npos) << line;
        std::string key = line.substr(0, equals);
        // Drops blanks before the equals sign. For a key of blanks only, find_last_not_of gives
        // npos, and adding 1 wraps to 0, which erases it all.
        key.erase(key.find_last_not_of(" \t") + 1);
        keys.back().push_back(key);
    }
    const std::vector<std::string> expectedCodes = {"EN-US", "ZH-CN", "FR-FR", "RU-RU", "DE-DE",
                                                    "IT-IT", "ES-AR", "JP-JP", "KO-KO", "BG-BG"};
    ASSERT_EQ(codes, expectedCodes);

    // The order check above guarantees that section 0 is English. Equal sizes of set and list
    // below mean that no English key is repeated.
    const std::set<std::string> english(keys[0].begin(), keys[0].end());
    EXPECT_EQ(keys[0].size(), 201u);
    EXPECT_EQ(english.size(), keys[0].size());
    const std::set<std::string> chineseOnly = {"IMAGE_FORMAT_LABEL", "VIEW_VIDEO_MENU_ITEM",
                                               "STOP_VIEWING_VIDEO_MENU_ITEM"};
    for (const std::string& key : chineseOnly)
        EXPECT_EQ(english.count(key), 0u) << key;

    for (std::size_t s = 1; s < codes.size(); ++s) {
        std::size_t shared = 0;
        for (const std::string& key : keys[s]) {
            if (english.count(key))
                ++shared;
            else
                EXPECT_TRUE(codes[s] == "ZH-CN" && chineseOnly.count(key)) << codes[s] << " " << key;
        }
        // With 201 English keys, French must share 81 to 121 of them and the other languages 151
        // to 181. A large change to the table needs new bounds here.
        const std::size_t lacking = english.size() - shared;
        if (codes[s] == "FR-FR") {
            EXPECT_GE(lacking, 80u);
            EXPECT_LE(lacking, 120u);
        } else {
            EXPECT_GE(lacking, 20u) << codes[s];
            EXPECT_LE(lacking, 50u) << codes[s];
        }
    }
}

TEST_F(LanguageTest, LookupsFromSeveralThreads)
{
    // Set before the threads start and left alone until they are joined, so they only read it.
    currentLanguage = "JP-JP";
    std::vector<std::thread> threads;
    // Sized up front: each thread writes its own element, and the vector must not reallocate
    // meanwhile.
    std::vector<std::string> results(4);
    for (std::size_t t = 0; t < results.size(); ++t) {
        // The index is copied because the loop changes t while the threads run.
        threads.emplace_back([&results, t] {
            // The last pass has i = 49, which is odd, so each result ends as the text of
            // OK_BUTTON_LABEL.
            for (int i = 0; i < 50; ++i)
                results[t] = getLocalizedString(i % 2 ? "OK_BUTTON_LABEL" : "TIDEPOOL_CONFIG_FOR").utf8_string();
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (const std::string& result : results)
        EXPECT_EQ(result, "OK");
}

} // namespace
