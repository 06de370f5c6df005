// The in-memory view of the auto-use rules: after every kind of change the
// settings store makes, each rule key answers from the view exactly what a
// read of the key from the settings gives (on when its text is "1"), and the
// rule covering a device is the one the key reads give.

#include "app/AutoUseView.h"
#include "app/SettingsStore.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include <gtest/gtest.h>
#include <wx/fileconf.h>

namespace fs = std::filesystem;

namespace {

constexpr std::uint16_t kProduct = 24577;
constexpr std::uint16_t kVendor = 1027;
constexpr std::uint32_t kAddress = 65537;

// Server keys as the application makes them, with case variants and the
// empty key of a server without serial.
const wxString kServerKeys[] = {"S1", "s1", "Mixed.Case", "", "office|eth0"};

// The order is that of the decision, from the rule for all down to the port rule. ruleByReads
// pairs these keys with its own list by index, so the two must be changed together.
std::vector<wxString> ruleKeys(const wxString& k)
{
    return {AutoUseKeys::all(), AutoUseKeys::server(k), AutoUseKeys::devicePort(k, kProduct, kVendor, kAddress),
            AutoUseKeys::device(k, kProduct, kVendor), AutoUseKeys::port(k, kAddress)};
}

// A missing entry counts as off, and so does another text such as "true" or "01".
bool storedOn(SettingsStore& store, const wxString& key)
{
    wxString value;
    return store.readString(key, value) && value == "1";
}

// The rule the five key reads give, in the order the client decides it.
AutoUseRule ruleByReads(SettingsStore& store, const wxString& k)
{
    const std::vector<wxString> keys = ruleKeys(k);
    const AutoUseRule order[] = {AutoUseRule::All, AutoUseRule::Server, AutoUseRule::DevicePort, AutoUseRule::Device,
                                 AutoUseRule::Port};
    // The first rule that is on decides, so a port rule shows only when the four before it are
    // off.
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (storedOn(store, keys[i]))
            return order[i];
    }
    return AutoUseRule::None;
}

// Compares the view with direct reads of the store, for each server key and each of its five
// rules.
void expectViewAsStored(SettingsStore& store)
{
    const std::shared_ptr<const AutoUseView> view = store.autoUseView();
    ASSERT_NE(view, nullptr);
    for (const wxString& k : kServerKeys) {
        SCOPED_TRACE(k);
        for (const wxString& key : ruleKeys(k)) {
            // No value means that the view does not answer for this key and leaves it to the
            // store, so there is nothing to compare.
            const std::optional<bool> on = view->isOn(key);
            const bool stored = storedOn(store, key);
            if (on) {
                EXPECT_EQ(*on, stored) << key;
            }
        }
        const AutoUseView::ServerRules rules = view->forServer(k);
        EXPECT_EQ(rules.covering(kProduct, kVendor, kAddress), ruleByReads(store, k));
        // A server without a key has no server rule, whatever the settings hold, because its key
        // would be the bare group path.
        EXPECT_EQ(rules.serverOn(), !k.empty() && storedOn(store, AutoUseKeys::server(k)));
    }
}

class AutoUseViewTest : public ::testing::Test {
protected:
    AutoUseViewTest()
    {
        // mkdtemp writes the final name into this buffer, so it has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/bc-autouse-view-XXXXXX";
        dir_ = ::mkdtemp(pattern);
        file_ = dir_ / "settings.ini";
    }
    ~AutoUseViewTest() override { fs::remove_all(dir_); }

    // Kept apart from the constructor so that a test can write the settings file before the store
    // loads it.
    void open() { store_.initializeAndLoadConfig(wxString::FromUTF8(file_.string())); }

    fs::path dir_;
    fs::path file_;
    SettingsStore store_;
};

struct Change {
    const char* what;
    std::function<void(SettingsStore&)> apply;
    AutoUseRule forS1; // the rule that then covers the device of server key "S1"
};

TEST_F(AutoUseViewTest, TheViewFollowsEveryKindOfChange)
{
    const wxString devicePort = AutoUseKeys::devicePort("S1", kProduct, kVendor, kAddress);
    // Each change works on what the earlier ones left. "S1" and "s1" name the same entry, so the
    // device rule written under "s1" takes over for S1 once the device-at-port rule is "0". The
    // boolean true is stored as "1" and switches the port rule on; the server rule outranks it
    // until its entry is deleted, and then Port is back.
    const Change changes[] = {
        {"a rule written on", [&](SettingsStore& s) { s.writeString(devicePort, "1"); }, AutoUseRule::DevicePort},
        {"another case of the same key", [](SettingsStore& s) { s.writeString("/AutoShare/s1.24577.1027", "1"); },
         AutoUseRule::DevicePort},
        {"the first rule off", [&](SettingsStore& s) { s.writeString(devicePort, "0"); }, AutoUseRule::Device},
        {"a text that is not 1", [](SettingsStore& s) { s.writeString("/AutoShare/S1.24577.1027", "true"); },
         AutoUseRule::None},
        {"a boolean", [](SettingsStore& s) { s.writeBool("/AutoShare/S1.65537", true); }, AutoUseRule::Port},
        {"a number without flush", [](SettingsStore& s) { s.writeLong("/AutoShare/s1", 1, false); },
         AutoUseRule::Server},
        {"an entry deleted", [](SettingsStore& s) { s.deleteEntry("/AutoShare/S1", false); }, AutoUseRule::Port},
        {"a path that reaches the group", [](SettingsStore& s) { s.writeString("/General/../AutoShare/All", "1"); },
         AutoUseRule::All},
        {"the group deleted", [](SettingsStore& s) { s.deleteGroup("/AutoShare", true); }, AutoUseRule::None},
        {"the settings object itself",
         [](SettingsStore& s) {
             // These writes go straight to the wxFileConfig and pass by the store's own write
             // methods, yet the view must hold them as soon as withConfig returns.
             s.withConfig([](wxFileConfig& config) {
                 config.Write("/AutoShare/Mixed.Case.65537", "1");
                 config.Write("/AutoShare/S1.24577.1027", "1");
                 config.SetPath("/General"); // left there: the view keeps the path
             });
         },
         AutoUseRule::Device},
        {"rules of the empty key", [](SettingsStore& s) { s.writeString("/AutoShare/.65537", "1"); },
         AutoUseRule::Device},
        {"closed with deletion", [](SettingsStore& s) { s.close(true); }, AutoUseRule::None},
    };
    open();
    expectViewAsStored(store_);
    for (const Change& c : changes) {
        SCOPED_TRACE(c.what);
        c.apply(store_);
        expectViewAsStored(store_);
        // A fixed expectation beside the comparison with the store: if the view and the key reads
        // went wrong in the same way, the comparison alone would still pass.
        EXPECT_EQ(store_.autoUseView()->forServer("S1").covering(kProduct, kVendor, kAddress), c.forS1);
    }
}

TEST_F(AutoUseViewTest, RulesInTheFileAreInTheViewFromTheStart)
{
    // Names differ in case from the keys asked for and must still match. The port rule's "01" is a
    // number equal to one but not the text "1", so it is off.
    std::ofstream(file_) << "[AutoShare]\nall=0\nS1.24577.1027=1\nMIXED.CASE=1\ns1.65537=01\n";
    open();
    expectViewAsStored(store_);
    const auto view = store_.autoUseView();
    EXPECT_EQ(view->forServer("S1").covering(kProduct, kVendor, kAddress), AutoUseRule::Device);
    EXPECT_TRUE(view->forServer("mixed.case").serverOn());
    EXPECT_FALSE(view->allOn());
}

TEST_F(AutoUseViewTest, ReadingTheViewLeavesNoGroupBehind)
{
    open();
    // wxFileConfig creates a missing group when its path is set. The view is built from
    // /AutoShare, and this entry gives the file some content in which a leftover empty group would
    // show.
    store_.writeString("/General/Language", "EN-US");
    store_.close(false);
    std::ifstream in(file_);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("AutoShare"), std::string::npos) << text;
}

TEST_F(AutoUseViewTest, KeysOutsideTheGroupAreLeftToTheStore)
{
    open();
    const auto view = store_.autoUseView();
    // The view declines another group, an empty rule name and a nested path. A proper rule key
    // without an entry is different: it answers false.
    EXPECT_FALSE(view->isOn("/General/AutoFind").has_value());
    EXPECT_FALSE(view->isOn("/AutoShare/").has_value());
    EXPECT_FALSE(view->isOn("/AutoShare/a/b").has_value());
    EXPECT_EQ(view->isOn("/AutoShare/All"), false);
}

} // namespace
