/*
 * Runs SettingsStore against real files in temporary directories and checks what reaches the disk,
 * what a second store reads back, and which file is chosen. One fixture opens a store on a fixed
 * settings.ini before each test; the other prepares a home and a program directory and leaves each
 * test to build its own store. Expectations are checked both through the store's reads and by
 * reading the file's text, owner and mode directly. Environment, umask and working directory
 * belong to the whole process, so the scoped helpers, or the test itself, put changed values back.
 */
#include "app/SettingsStore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/fileconf.h>
#include <wx/init.h>

namespace fs = std::filesystem;

namespace {

// A file that is missing or cannot be opened gives an empty string, so a search for a key in it
// ends in npos just as when the file lacks the key.
std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Truncates an existing file and keeps its owner and mode. The temporary stream is destroyed at
// the end of the statement, so the text is on disk before the next line runs.
void writeFile(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

unsigned fileMode(const fs::path& path)
{
    // Zeroed first, so a failed stat is reported by the expectation below and the function still
    // returns a defined mode, 0.
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Drops the file type bits: a regular file's 0100600 becomes 0600.
    return st.st_mode & 07777;
}

wxString wx(const fs::path& path)
{
    return wxString::FromUTF8(path.string());
}

// A fresh directory per test, removed afterwards.
class TempDir {
public:
    TempDir()
    {
        // mkdtemp replaces the X characters in place, so the template has to be a writable string
        // and not a literal.
        std::string pattern = (fs::temp_directory_path() / "bc-settings-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name)
    {
        // The old value is copied before setenv runs, because the pointer from getenv may stop
        // being valid once the variable is changed.
        if (const char* old = std::getenv(name))
            old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        // An unset variable and an empty one are different states: an empty optional means the
        // variable did not exist and has to be removed again.
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the callers pass string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

// Sets the process umask for one scope. umask returns the previous mask as it sets the new one,
// which is how the constructor obtains the value to restore.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }

private:
    mode_t old_;
};

class SettingsStoreTest : public ::testing::Test {
protected:
    void SetUp() override { open(); }

    // Assigning the new store destroys the previous one before the file is read, so a test can
    // call this again to load a file it has changed.
    void open()
    {
        store_ = std::make_unique<SettingsStore>();
        store_->initializeAndLoadConfig(wx(file_));
    }
    // What a fresh start would read from the file.
    std::unique_ptr<SettingsStore> reopened()
    {
        // This second store works on the same path while store_ may still be open. It has its own
        // memory, so it shows only what was really saved.
        auto other = std::make_unique<SettingsStore>();
        other->initializeAndLoadConfig(wx(file_));
        return other;
    }

    // Declaration order matters: file_ is built from dir_, and members are destroyed in reverse,
    // so the store is gone before its directory is removed.
    TempDir dir_;
    fs::path file_ = dir_.path() / "settings.ini";
    std::unique_ptr<SettingsStore> store_;
};

// Covers the three ways to read: without a default the out argument keeps its value, with a
// default it receives that default, and the short form returns the default. The first two return
// false for a missing key.
TEST_F(SettingsStoreTest, MissingKeysGiveDefaultsAndLeaveOutUnchanged)
{
    wxString out = "untouched";
    EXPECT_FALSE(store_->readString("/General/Missing", out));
    EXPECT_EQ(out, "untouched");

    EXPECT_FALSE(store_->readString("/General/Missing", out, "fallback"));
    EXPECT_EQ(out, "fallback");
    EXPECT_EQ(store_->readString("/General/Missing", "dflt"), "dflt");

    // Starts at 5 so that the 17 expected below can only have come from the default.
    std::int32_t number = 5;
    EXPECT_FALSE(store_->readLong("/General/Missing", number, 17));
    EXPECT_EQ(number, 17);
    EXPECT_EQ(store_->readInt("/General/Missing", -3), -3);
    EXPECT_EQ(store_->readLong("/General/Missing", 99), 99);
    EXPECT_TRUE(store_->readBool("/General/Missing", true));
    EXPECT_FALSE(store_->readBool("/General/Missing", false));

    // Defaults are not recorded: nothing was written.
    store_->flush();
    EXPECT_FALSE(fs::exists(file_));
}

// A stored value wins over the default in each form of the read, and the forms with an out
// argument return true.
TEST_F(SettingsStoreTest, ExistingKeyReadsItsValue)
{
    ASSERT_TRUE(store_->writeString("/General/Name", "office"));
    wxString out;
    EXPECT_TRUE(store_->readString("/General/Name", out));
    EXPECT_EQ(out, "office");
    EXPECT_TRUE(store_->readString("/General/Name", out, "other"));
    EXPECT_EQ(out, "office");
    EXPECT_EQ(store_->readString("/General/Name", "other"), "office");
}

TEST_F(SettingsStoreTest, WriteStringAndWriteBoolReachTheFileAtOnce)
{
    ASSERT_TRUE(store_->writeString("/Settings/ManualHubs", "a:1,b:2"));
    ASSERT_TRUE(store_->writeBool("/General/AutoFind", false));
    ASSERT_TRUE(store_->writeBool("/General/ReverseLookup", true));

    // Read while the store is still open, so the text can only be there because the writes
    // themselves flushed. Booleans are stored as 0 and 1.
    const std::string text = readFile(file_);
    EXPECT_NE(text.find("[Settings]"), std::string::npos) << text;
    EXPECT_NE(text.find("ManualHubs=a:1,b:2"), std::string::npos) << text;
    EXPECT_NE(text.find("AutoFind=0"), std::string::npos) << text;
    EXPECT_NE(text.find("ReverseLookup=1"), std::string::npos) << text;

    auto other = reopened();
    EXPECT_EQ(other->readString("/Settings/ManualHubs", ""), "a:1,b:2");
    // Each read passes the opposite of the stored value as its default, so a lost key would fail
    // the check.
    EXPECT_FALSE(other->readBool("/General/AutoFind", true));
    EXPECT_TRUE(other->readBool("/General/ReverseLookup", false));
}

TEST_F(SettingsStoreTest, WriteLongFlushesOnlyWhenAsked)
{
    ASSERT_TRUE(store_->writeLong("/Transport/PingInterval", 1234, false));
    // The store that wrote the number sees it at once, flushed or not; only the file lags behind.
    EXPECT_EQ(store_->readLong("/Transport/PingInterval", 0), 1234);
    // A crash now would lose it: the file does not hold it.
    EXPECT_EQ(readFile(file_).find("PingInterval"), std::string::npos);
    // The default -1 stands for absence here: the second store finds no key until the flush below,
    // after which it reads 1234.
    EXPECT_EQ(reopened()->readLong("/Transport/PingInterval", -1), -1);

    // The next text write flushes everything, the number included.
    ASSERT_TRUE(store_->writeString("/General/Other", "x"));
    EXPECT_NE(readFile(file_).find("PingInterval=1234"), std::string::npos);
    EXPECT_EQ(reopened()->readLong("/Transport/PingInterval", -1), 1234);

    ASSERT_TRUE(store_->writeLong("/Transport/PingTimeout", -20, true));
    EXPECT_EQ(reopened()->readLong("/Transport/PingTimeout", 0), -20);
}

TEST_F(SettingsStoreTest, WriteBoolFlushesPendingNumbersToo)
{
    ASSERT_TRUE(store_->writeLong("/Transport/CompressionLimit", 512, false));
    ASSERT_TRUE(store_->writeBool("/General/AutoFind", true));
    EXPECT_EQ(reopened()->readInt("/Transport/CompressionLimit", 0), 512);
}

// One stored text and the two answers expected from readBool. Equal answers mean the text was
// understood; answers that follow the default mean it was not.
struct StoredBool {
    const char* text;
    bool withDefaultFalse;
    bool withDefaultTrue;
};

// Any whole decimal number other than 0 counts as true, so "2" and "-1" do. Words such as "true"
// and "yes", an empty text and "1x" are not numbers and yield the default.
TEST_F(SettingsStoreTest, ReadBoolTakesDecimalNumbersOnly)
{
    const StoredBool cases[] = {
        {"1", true, true},      {"0", false, false},  {"2", true, true}, {"-1", true, true},  {"true", false, true},
        {"false", false, true}, {"yes", false, true}, {"", false, true}, {"1x", false, true},
    };
    for (const StoredBool& c : cases) {
        ASSERT_TRUE(store_->writeString("/General/Flag", c.text));
        EXPECT_EQ(store_->readBool("/General/Flag", false), c.withDefaultFalse) << '"' << c.text << '"';
        EXPECT_EQ(store_->readBool("/General/Flag", true), c.withDefaultTrue) << '"' << c.text << '"';
    }
}

// One stored text and whether it counts as a number. When isNumber is false, value is ignored and
// the default is expected.
struct StoredNumber {
    const char* text;
    bool isNumber;
    std::int32_t value; // when isNumber
};

TEST_F(SettingsStoreTest, ReadLongTakesWholeDecimalNumbers)
{
    // Both ends of the 32-bit range are accepted and 2147483648, one past the top, is not. The
    // minimum is written as a subtraction because 2147483648 does not fit an int literal.
    const StoredNumber cases[] = {
        {"42", true, 42},
        {"-7", true, -7},
        {"0", true, 0},
        {"2147483647", true, 2147483647},
        {"-2147483648", true, -2147483647 - 1},
        {"12abc", false, 0},
        {"abc", false, 0},
        {"", false, 0},
        {"0x10", false, 0},
        {"1.5", false, 0},
        // Wider than the 32-bit setting: not one of our numbers.
        {"2147483648", false, 0},
        {"99999999999", false, 0},
    };
    for (const StoredNumber& c : cases) {
        ASSERT_TRUE(store_->writeString("/General/Number", c.text));
        // Neither 1 nor -99 occurs as a value in the table, so an untouched out and a returned
        // default can each be told from a parsed number.
        std::int32_t out = 1;
        EXPECT_EQ(store_->readLong("/General/Number", out, -99), c.isNumber) << '"' << c.text << '"';
        const std::int32_t expected = c.isNumber ? c.value : -99;
        EXPECT_EQ(out, expected) << '"' << c.text << '"';
        EXPECT_EQ(store_->readLong("/General/Number", -99), expected) << '"' << c.text << '"';
        EXPECT_EQ(store_->readInt("/General/Number", -99), expected) << '"' << c.text << '"';
    }
}

// wxWidgets configuration objects expand $NAME and ${NAME} in values by default. The store has to
// hand back the text as written, for stored values and for defaults alike.
TEST_F(SettingsStoreTest, EnvironmentReferencesAreNotExpanded)
{
    // HOME gets a recognisable path, so an expansion would show up in the failed comparison.
    ScopedEnv home("HOME", "/should/not/appear");
    ASSERT_TRUE(store_->writeString("/General/SSLCAFile", "$HOME/ca.pem"));
    EXPECT_EQ(store_->readString("/General/SSLCAFile", ""), "$HOME/ca.pem");
    EXPECT_EQ(store_->readString("/General/Missing", "${HOME}/x"), "${HOME}/x");

    // A value written into the file by hand reads back as written too.
    store_->close(false);
    // The store was closed first, so it holds nothing that could later be saved over this text.
    writeFile(file_, "[General]\nClientId=${HOME}-$HOME\n");
    open();
    EXPECT_EQ(store_->readString("/General/ClientId", ""), "${HOME}-$HOME");
    wxString out;
    EXPECT_TRUE(store_->readString("/General/ClientId", out, "$HOME"));
    EXPECT_EQ(out, "${HOME}-$HOME");
}

TEST_F(SettingsStoreTest, FileIsCreatedOwnerOnlyWhateverTheUmask)
{
    // With mask 0 no permission bits are removed, so 0600 must come from the store. A mask of 077
    // would turn 0666 into 0600 and the test would pass for the wrong reason.
    ScopedUmask mask(0);
    ASSERT_TRUE(store_->writeString("/General/PresavedPasswords", "secret"));
    ASSERT_TRUE(fs::exists(file_));
    EXPECT_EQ(fileMode(file_), 0600u);

    // Later saves keep the mode.
    ASSERT_TRUE(store_->writeBool("/General/AutoFind", true));
    EXPECT_EQ(fileMode(file_), 0600u);
}

// Numbers take a separate write call with its own flush flag, so the first creation of the file is
// checked through that route as well.
TEST_F(SettingsStoreTest, NumericFlushCreatesTheFileOwnerOnlyToo)
{
    ScopedUmask mask(0);
    ASSERT_TRUE(store_->writeLong("/Transport/PingInterval", 3, true));
    EXPECT_EQ(fileMode(file_), 0600u);
}

TEST_F(SettingsStoreTest, ExistingFileIsRewrittenOwnerOnly)
{
    store_->close(false);
    writeFile(file_, "[General]\nLanguage=FR-FR\n");
    ::chmod(file_.c_str(), 0640);
    // Mode 0640 lets the group read but not write, and such a file is still loaded; the first save
    // then narrows it to 0600.
    open();

    EXPECT_EQ(store_->readString("/General/Language", "EN-US"), "FR-FR");
    ASSERT_TRUE(store_->writeString("/General/Language", "DE-DE"));
    EXPECT_EQ(fileMode(file_), 0600u);
    EXPECT_NE(readFile(file_).find("Language=DE-DE"), std::string::npos);
}

// Hooks in the settings run as root: a file that another user owns or may
// write is not read, unless its owner is the user who ran sudo.
TEST_F(SettingsStoreTest, AFileOthersCouldChangeIsNotRead)
{
    // Only root can give a file to another user, which the cases below depend on.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give the file to another user";
    constexpr uid_t kOther = 65534;
    // One combination of owner, mode and SUDO_UID, with the exact refusal text expected from the
    // store.
    struct Case {
        uid_t owner;
        mode_t mode;
        const char* sudoUid; // nullptr: not started through sudo
        std::string refusal; // empty: the file is read
    };
    // The owner has to match SUDO_UID as a whole number: "65534" admits the file, "1000" and
    // "65534x" do not. Among root's own files, 0660 has the group write bit and 0602 the write bit
    // for others, so both are refused; 0644 has neither and is read.
    const Case cases[] = {
        {kOther, 0600, nullptr, "owned by another user"},
        {kOther, 0600, "1000", "owned by another user"},
        {kOther, 0600, "65534", ""},
        {kOther, 0600, "65534x", "owned by another user"},
        {0, 0660, nullptr, "writable by group or others"},
        {0, 0602, nullptr, "writable by group or others"},
        {0, 0644, nullptr, ""},
    };
    store_->close(false);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.owner << " " << std::oct << c.mode << " " << (c.sudoUid ? c.sudoUid : "-"));
        // Rewriting keeps the owner and mode left by the previous case, so both are set again each
        // time round.
        writeFile(file_, "[Events]\nonClientBeforeBind=id\n");
        ASSERT_EQ(::chown(file_.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(::chmod(file_.c_str(), c.mode), 0);
        // Lives for one pass of the loop, so the variable is restored before the next case sets
        // its own.
        std::optional<ScopedEnv> sudo;
        // Cases without a value remove the variable, since a test run started through sudo would
        // otherwise bring its own SUDO_UID along.
        if (c.sudoUid)
            sudo.emplace("SUDO_UID", c.sudoUid);
        else
            ::unsetenv("SUDO_UID");
        SettingsStore store;
        store.initializeAndLoadConfig(wx(file_));
        // A refused file leaves the store closed with the reason in refusal(), and reads then give
        // the default.
        EXPECT_EQ(store.refusal(), c.refusal);
        EXPECT_EQ(store.isOpen(), c.refusal.empty());
        EXPECT_EQ(store.readString("/Events/onClientBeforeBind", ""), c.refusal.empty() ? "id" : "");
    }
}

// A file put at the path after the store was opened gives neither its mode
// nor its contents to the settings saved there.
TEST_F(SettingsStoreTest, AFilePlantedAfterOpeningIsReplacedOwnerOnly)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give the file to another user";
    // SetUp opened the store while no file existed, so this one appears behind its back.
    writeFile(file_, "[Events]\nonClientBeforeBind=id\n");
    ASSERT_EQ(::chown(file_.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(file_.c_str(), 0666), 0);
    ASSERT_TRUE(store_->writeString("/General/Language", "DE-DE"));
    // lstat does not follow a symbolic link, so owner and mode are those of the entry at the path
    // itself.
    struct stat st {};
    ASSERT_EQ(::lstat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The saved file holds only the store's own values; the planted entry is not merged in.
    EXPECT_EQ(readFile(file_).find("onClientBeforeBind"), std::string::npos);
    EXPECT_NE(readFile(file_).find("Language=DE-DE"), std::string::npos);
}

// Having nothing to save counts as success, and neither flush nor close leaves an empty file
// behind.
TEST_F(SettingsStoreTest, FlushOfAnUntouchedStoreCreatesNoFile)
{
    EXPECT_TRUE(store_->flush());
    store_->close(false);
    EXPECT_FALSE(fs::exists(file_));
}

TEST_F(SettingsStoreTest, CloseFlushesPendingValues)
{
    ASSERT_TRUE(store_->writeString("/General/A", "1"));
    // Written without a flush, so only close can bring 77 to the disk.
    ASSERT_TRUE(store_->writeLong("/General/Pending", 77, false));
    store_->close(false);
    EXPECT_FALSE(store_->isOpen());
    EXPECT_EQ(reopened()->readLong("/General/Pending", 0), 77);
}

TEST_F(SettingsStoreTest, CloseWithDeletionRemovesTheFile)
{
    ASSERT_TRUE(store_->writeString("/General/A", "1"));
    ASSERT_TRUE(fs::exists(file_));
    store_->close(true);
    EXPECT_FALSE(fs::exists(file_));
    // A second close does nothing.
    store_->close(true);
}

// After close, writes return false even when a flush is asked for, reads return their default, and
// no file is created.
TEST_F(SettingsStoreTest, OperationsOnAClosedStoreAnswerDefaults)
{
    store_->close(false);
    EXPECT_FALSE(store_->writeString("/General/A", "1"));
    EXPECT_FALSE(store_->writeLong("/General/B", 1, true));
    EXPECT_EQ(store_->readString("/General/A", "d"), "d");
    EXPECT_EQ(store_->readInt("/General/B", 4), 4);
    bool called = false;
    // The callback is skipped altogether on a closed store, so callers cannot rely on it having
    // run.
    store_->withConfig([&](wxFileConfig&) { called = true; });
    EXPECT_FALSE(called);
    EXPECT_FALSE(fs::exists(file_));
}

TEST_F(SettingsStoreTest, DeleteEntryAndGroup)
{
    ASSERT_TRUE(store_->writeString("/AutoShare/All", "1"));
    ASSERT_TRUE(store_->writeString("/AutoShare/S123", "1"));
    ASSERT_TRUE(store_->writeString("/General/PresavedPasswords", "x"));

    // The flag true saves the deletion at once, which the file check below relies on.
    EXPECT_TRUE(store_->deleteEntry("/General/PresavedPasswords", true));
    wxString ignored;
    EXPECT_FALSE(store_->readString("/General/PresavedPasswords", ignored));
    EXPECT_EQ(readFile(file_).find("PresavedPasswords"), std::string::npos);

    // Without a flush the file still holds the group until the next one.
    EXPECT_TRUE(store_->deleteGroup("/AutoShare", false));
    EXPECT_EQ(store_->readString("/AutoShare/All", "0"), "0");
    EXPECT_NE(readFile(file_).find("[AutoShare]"), std::string::npos);
    EXPECT_TRUE(store_->flush());
    EXPECT_EQ(readFile(file_).find("[AutoShare]"), std::string::npos);

    // Deleting a key that does not exist returns false.
    EXPECT_FALSE(store_->deleteEntry("/General/NeverThere", false));
}

TEST_F(SettingsStoreTest, WithConfigEnumeratesUnderTheLock)
{
    // The group ends at the last slash; the dots belong to the entry name, so it comes back whole
    // from the enumeration.
    ASSERT_TRUE(store_->writeString("/Events/onClientAfterBind.1234.abcd", "echo a"));
    ASSERT_TRUE(store_->writeString("/Events/onClientBeforeBind.S1", "echo b"));

    std::vector<std::string> names;
    store_->withConfig([&](wxFileConfig& config) {
        // GetFirstEntry and GetNextEntry walk the entries of the current path, so it is moved to
        // the group first. index carries the position between calls.
        config.SetPath("/Events");
        wxString name;
        long index = 0;
        for (bool more = config.GetFirstEntry(name, index); more; more = config.GetNextEntry(name, index))
            names.push_back(name.utf8_string());
        config.SetPath("/");
    });
    EXPECT_EQ(names, (std::vector<std::string>{"onClientAfterBind.1234.abcd", "onClientBeforeBind.S1"}));
    // The path was put back, so absolute keys still work.
    EXPECT_EQ(store_->readString("/Events/onClientBeforeBind.S1", ""), "echo b");
}

// Four writers save text and numbers while four readers poll the same keys. The threads only count
// bad values; the expectations are checked on the main thread.
TEST_F(SettingsStoreTest, ConcurrentReadersAndWriters)
{
    constexpr int kWriters = 4;
    constexpr int kReaders = 4;
    constexpr int kWrites = 40;
    std::atomic<bool> writersDone{false};
    std::atomic<int> badReads{0};

    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        // w is captured by value because the loop changes it while the thread runs. The rest is
        // captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, w] {
            for (int i = 0; i < kWrites; ++i) {
                const wxString key = wxString::Format("/General/Writer%d_%d", w, i);
                store_->writeString(key, wxString::Format("%d", i));
                // Only even values ask for a flush, which mixes saved and pending numbers. The
                // last value, 39, is odd and does not ask for one.
                store_->writeLong(wxString::Format("/Transport/Counter%d", w), i, i % 2 == 0);
            }
        });
    }
    for (int r = 0; r < kReaders; ++r) {
        threads.emplace_back([&, r] {
            while (!writersDone.load()) {
                // Each value is either absent or the one its writer wrote.
                const int i = r * 7 % kWrites;
                // Each reader watches one fixed key: for r = 3, i is 3 * 7 % 40 = 21, so
                // Writer3_21 must read as empty or "21".
                const wxString value =
                    store_->readString(wxString::Format("/General/Writer%d_%d", r % kWriters, i), "");
                if (!value.empty() && value != wxString::Format("%d", i))
                    ++badReads;
                const std::int32_t counter =
                    store_->readLong(wxString::Format("/Transport/Counter%d", r % kWriters), 0);
                // The counter is 0 by default and then runs from 0 to 39, so anything outside that
                // range is a damaged read.
                if (counter < 0 || counter >= kWrites)
                    ++badReads;
            }
        });
    }
    // The writers have to be joined before the flag is set, and the flag set before the readers
    // are joined, since the readers loop until they see it.
    for (int w = 0; w < kWriters; ++w)
        threads[w].join();
    writersDone = true;
    for (std::size_t t = kWriters; t < threads.size(); ++t)
        threads[t].join();

    EXPECT_EQ(badReads.load(), 0);
    // Saves what is still pending: the final 39 of the last writer to finish may have had no later
    // flush to carry it.
    store_->close(false);
    auto other = reopened();
    for (int w = 0; w < kWriters; ++w) {
        for (int i = 0; i < kWrites; ++i)
            EXPECT_EQ(other->readString(wxString::Format("/General/Writer%d_%d", w, i), ""), wxString::Format("%d", i));
        // Each counter has a single writer, so its last value, 39, must be the one that stays.
        EXPECT_EQ(other->readLong(wxString::Format("/Transport/Counter%d", w), -1), kWrites - 1);
    }
}

// Choosing the file.

class SettingsFileChoiceTest : public ::testing::Test {
protected:
    // The per-user and system-wide files are found through wxWidgets'
    // standard paths, which need the library initialised.
    wxInitializer wx_;
    // Declared before home_ and bin_, whose initialisers use its path.
    TempDir dir_;
    fs::path home_ = dir_.path() / "home";
    fs::path bin_ = dir_.path() / "bin";
    void SetUp() override
    {
        fs::create_directories(home_);
        fs::create_directories(bin_);
    }
};

TEST_F(SettingsFileChoiceTest, RelativePathIsResolvedAgainstTheWorkingDirectory)
{
    // The working directory is restored as soon as the path has been chosen, so the write further
    // down succeeds only if the store kept an absolute path.
    const fs::path oldCwd = fs::current_path();
    fs::create_directories(dir_.path() / "work" / "sub");
    fs::current_path(dir_.path() / "work" / "sub");

    SettingsStore store;
    const wxString chosen = store.initializeAndLoadConfig("../conf/./client.ini");
    fs::current_path(oldCwd);

    // From work/sub, "../conf/./client.ini" comes to work/conf/client.ini. Only the temporary
    // directory is canonicalised, because canonical needs an existing path and conf is not there
    // yet.
    const fs::path expected = fs::canonical(dir_.path()) / "work" / "conf" / "client.ini";
    EXPECT_EQ(chosen, wx(expected));
    EXPECT_EQ(store.configPath(), chosen);
    EXPECT_EQ(store.localFilePath(), chosen);

    fs::create_directories(expected.parent_path());
    ASSERT_TRUE(store.writeString("/General/A", "b"));
    EXPECT_TRUE(fs::exists(expected));
}

TEST_F(SettingsFileChoiceTest, TildeIsTheHomeDirectoryAndVariablesStayLiteral)
{
    // Set before the store is initialised, since the tilde is resolved at that point.
    ScopedEnv home("HOME", home_.string());
    SettingsStore store;
    EXPECT_EQ(store.initializeAndLoadConfig("~/client.ini"), wx(home_ / "client.ini"));

    const fs::path oldCwd = fs::current_path();
    fs::current_path(dir_.path());
    SettingsStore literal;
    const wxString chosen = literal.initializeAndLoadConfig("$HOME/client.ini");
    fs::current_path(oldCwd);
    // "$HOME" is kept as an ordinary directory name under the working directory, even though the
    // variable is set.
    EXPECT_EQ(chosen, wx(fs::canonical(dir_.path()) / "$HOME" / "client.ini"));
}

TEST_F(SettingsFileChoiceTest, BcuiIniBesideTheExecutableIsReadAndThePerUserFileWritten)
{
    ScopedEnv home("HOME", home_.string());
    const std::string systemText = "[General]\nLanguage=FR-FR\nAdminMode=0\n";
    writeFile(bin_ / "bcui.ini", systemText);

    SettingsStore store;
    // An empty first argument leaves the choice to the store, which looks for bcui.ini in the
    // directory of the program path given second. That program file need not exist.
    EXPECT_EQ(store.initializeAndLoadConfig("", wx(bin_ / "bcprog")), wx(bin_ / "bcui.ini"));
    EXPECT_EQ(store.readString("/General/Language", "EN-US"), "FR-FR");
    // The default is true, so false proves that AdminMode=0 was read from bcui.ini.
    EXPECT_FALSE(store.readBool("/General/AdminMode", true));

    // wxWidgets names the per-user file after the application: a dot and
    // its name in the home directory.
    ASSERT_NE(wxTheApp, nullptr);
    const fs::path perUser = home_ / ("." + wxTheApp->GetAppName().utf8_string());
    // Here the two paths differ: the call above returned the file that is read, while
    // localFilePath names the one that receives writes.
    EXPECT_EQ(store.localFilePath(), wx(perUser));
    ASSERT_TRUE(store.writeString("/General/Language", "DE-DE"));
    store.close(false);

    // The whole text is compared, so the change of language must have left bcui.ini untouched.
    EXPECT_EQ(readFile(bin_ / "bcui.ini"), systemText);
    EXPECT_NE(readFile(perUser).find("Language=DE-DE"), std::string::npos);
    EXPECT_EQ(fileMode(perUser), 0600u);

    // The per-user value wins from then on; untouched keys still come from bcui.ini.
    SettingsStore again;
    again.initializeAndLoadConfig("", wx(bin_ / "bcprog"));
    EXPECT_EQ(again.readString("/General/Language", "EN-US"), "DE-DE");
    EXPECT_FALSE(again.readBool("/General/AdminMode", true));

    // Deleting everything removes the per-user file only.
    again.close(true);
    EXPECT_FALSE(fs::exists(perUser));
    EXPECT_EQ(readFile(bin_ / "bcui.ini"), systemText);
}

TEST_F(SettingsFileChoiceTest, WithoutBcuiIniThePerUserFileForBcuiIsUsed)
{
    ScopedEnv home("HOME", home_.string());
    // As no mask bits are set, the 0600 checked at the end is the store's own doing for the
    // per-user file too.
    ScopedUmask mask(0);
    SettingsStore store;
    const fs::path perUser = home_ / ".bcui";
    EXPECT_EQ(store.initializeAndLoadConfig("", wx(bin_ / "bcprog")), wx(perUser));
    // Choosing the path does not create the file; the first write does.
    EXPECT_FALSE(fs::exists(perUser));
    ASSERT_TRUE(store.writeBool("/General/AutoFind", false));
    EXPECT_NE(readFile(perUser).find("AutoFind=0"), std::string::npos);
    EXPECT_EQ(fileMode(perUser), 0600u);
}

} // namespace
