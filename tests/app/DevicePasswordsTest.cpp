// Device passwords: the stored list (reading, storing after a
// bind, deleting), the refusal rule with its 2000 ms window, the protected
// storage, and the certificate-key password request.

#include "DeviceUseFixture.h"

#include "app/PasswordVault.h"
#include "events/BindAckEvent.h"
#include "events/GetPasswordPayload.h"
#include "events/RequestDevicePasswordPayload.h"

#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <sys/stat.h>

namespace {

// The value under this key is a comma-separated list that alternates key and password. A key is
// the server's serial, a dot and the device address, as in S1.3.
const char* const kSetting = "/General/PresavedPasswords";

// ---- the stored list ----

class DevicePasswordsTest : public DeviceUseFixture {
protected:
    DevicePasswordsTest()
        : rec({EVENT_SEND_DEVICE_PASSWORD, EVENT_SET_PRESAVED_PASSWORD, EVENT_REQUEST_DEVICE_PASSWORD})
    {
        // The serials are picked for key matching: S1 and s1 differ only in case, and XS1 ends in
        // S1, so a plain text search for S1.3 would also hit XS1.3.
        addServer(1, "S1");
        addServer(2, "s1");
        addServer(3, "XS1");
        addDevice(1, 3);
        addDevice(1, 4);
    }

    DevicePasswords& passwords() { return use->passwords(); }

    wxString lookup(std::uint32_t address, std::uint16_t connectionId)
    {
        // The guard lives until the function returns, so the server table stays held for the whole
        // lookup.
        const auto held = app->getServerTable()->hold();
        return passwords().lookupPresavedPassword(address, connectionId);
    }

    // Runs the handler at once instead of queuing the event. A text is kept as pending until the
    // device is bound, an empty text deletes the stored entry, and an empty text with address 0
    // and connection 0 deletes everything.
    void setPassword(std::uint32_t address, std::uint16_t connectionId, const wxString& text)
    {
        AddressConnIdStringPayload p;
        p.address = address;
        p.connectionId = connectionId;
        p.string = text;
        wxThreadEvent e = eventWith(EVENT_SET_PRESAVED_PASSWORD, p);
        passwords().handleSetPresavedPassword(e);
    }

    // Reports a successful bind, the moment at which a pending password for this device moves into
    // the stored list.
    void bound(std::uint32_t address, std::uint16_t connectionId)
    {
        BindAckEvent ack;
        ack.address = address;
        ack.connectionId = connectionId;
        ack.result = BindAckEvent::RESULT_BOUND;
        use->handleBindAckSucceeded(ack);
    }

    // Reports a failed bind on connection 1 and pumps the loop, so the events sent in answer are
    // in the recorder on return.
    void refused(std::int32_t result, std::uint32_t address = 3)
    {
        BindAckEvent ack;
        ack.address = address;
        ack.connectionId = 1;
        ack.result = result;
        use->handleBindAckFailed(ack);
        TestEventLoop::pumpEvents();
    }

    // The key tokens of the stored value, in order (every other token).
    std::vector<wxString> keyTokens()
    {
        std::vector<wxString> keys;
        const std::vector<wxString> tokens = DevicePasswords::splitTokens(setting(kSetting));
        // Stepping by two visits the keys alone. A last key without a password is still included.
        for (std::size_t i = 0; i < tokens.size(); i += 2)
            keys.push_back(tokens[i]);
        return keys;
    }

    // Listens from construction on, so tests clear it where they want to see the events of one
    // step only.
    EventRecorder rec;
};

TEST_F(DevicePasswordsTest, ReadingTakesTheFirstPairWhoseKeyMatchesIgnoringCase)
{
    // S1.3 occurs twice here, and the lookup must stop at the first, giving pw3 and not later.
    app->writeString(kSetting, "S1.3,pw3,S1.4,pw4,S1.3,later");
    EXPECT_EQ(lookup(3, 1), "pw3");
    EXPECT_EQ(lookup(4, 1), "pw4");
    EXPECT_EQ(lookup(4, 2), "pw4") << "a server whose key is s1";
    EXPECT_EQ(lookup(5, 1), "");
    EXPECT_EQ(lookup(3, 3), "") << "XS1.3 is another key";
    EXPECT_EQ(lookup(3, 9), "") << "no record for the connection";

    app->writeString(kSetting, "S1.3");
    EXPECT_EQ(lookup(3, 1), "") << "a key token without a password";
    // This splits into four tokens, the second one empty. If the empty token were dropped, S1.3
    // would be taken for the password of S1.4 and the pairs after it would shift.
    app->writeString(kSetting, "S1.4,,S1.3,x");
    EXPECT_EQ(lookup(4, 1), "") << "an empty password token";
    EXPECT_EQ(lookup(3, 1), "x");
}

TEST_F(DevicePasswordsTest, DeletingRemovesExactlyOnePairAndOneComma)
{
    struct Case {
        wxString before;
        std::uint32_t address;
        std::uint16_t connectionId;
        std::vector<wxString> keysAfter; // empty list with `unchanged`: nothing written
        bool unchanged;
    };
    const Case cases[] = {
        {"S1.3,pw3,S1.4,pw4", 3, 1, {"S1.4"}, false},
        {"S1.3,pw3,S1.4,pw4", 4, 1, {"S1.3"}, false},
        {"S1.3,pw3,S1.4,pw4", 5, 1, {}, true},
        {"s1.3,pw3", 3, 1, {}, true}, // found by reading, not removed by deleting
        {"XS1.3,a,S1.3,b", 3, 1, {"XS1.3"}, false},
        {"S1.3,pw3", 3, 9, {}, true}, // no record for the connection
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before + wxString::Format(" -%u", c.address));
        app->writeString(kSetting, c.before);
        setPassword(c.address, c.connectionId, "");
        if (c.unchanged) {
            // The whole value is compared here, passwords included, since a delete that finds
            // nothing must not rewrite the list.
            EXPECT_EQ(setting(kSetting), c.before);
            continue;
        }
        // Only the keys are compared, because a rewrite turns clear-text passwords into their
        // protected form.
        EXPECT_EQ(keyTokens(), c.keysAfter);
        // Deleting the first pair has to take the comma after it, and deleting the last pair the
        // comma before it.
        EXPECT_FALSE(setting(kSetting).StartsWith(","));
        EXPECT_FALSE(setting(kSetting).EndsWith(","));
    }
    app->writeString(kSetting, "XS1.3,a,S1.3,b");
    // The key comparison above does not show the neighbour's password, so the deletion is repeated
    // and XS1.3 is read through connection 3.
    setPassword(3, 1, "");
    EXPECT_EQ(lookup(3, 3), "a") << "the other pair is left whole";
}

TEST_F(DevicePasswordsTest, DeletingEverything)
{
    app->writeString(kSetting, "S1.3,pw3,S1.4,pw4");
    // Leaves a pending password as well, so that the test covers both places a password can be
    // kept.
    setPassword(4, 1, "pending");
    setPassword(0, 0, "");
    EXPECT_EQ(setting(kSetting), "");
    EXPECT_TRUE(app->getServerTable()->pendingPasswords().empty());
}

TEST_F(DevicePasswordsTest, APasswordIsStoredOnlyAtTheNextSuccessfulBind)
{
    setPassword(3, 1, "first");
    setPassword(3, 1, "second"); // replaces the pending one
    ASSERT_EQ(app->getServerTable()->pendingPasswords().size(), 1u);
    // This is the text setting() gives for an absent key, so nothing at all has been written
    // before the bind.
    EXPECT_EQ(setting(kSetting), "<missing>");

    bound(3, 1);
    EXPECT_TRUE(app->getServerTable()->pendingPasswords().empty());
    EXPECT_EQ(keyTokens(), std::vector<wxString>{"S1.3"});
    EXPECT_EQ(lookup(3, 1), "second");

    // The same pair again writes nothing.
    const wxString before = setting(kSetting);
    setPassword(3, 1, "second");
    bound(3, 1);
    EXPECT_EQ(setting(kSetting), before);

    // Another password for the same key is appended; reads give the first.
    setPassword(3, 1, "third");
    bound(3, 1);
    // Storing does not replace the older entry. The new password takes effect only once the first
    // S1.3 pair is deleted.
    EXPECT_EQ(keyTokens(), (std::vector<wxString>{"S1.3", "S1.3"}));
    EXPECT_EQ(lookup(3, 1), "second");

    // A pending password of a connection that has gone is dropped.
    setPassword(5, 9, "lost");
    bound(5, 9);
    EXPECT_TRUE(app->getServerTable()->pendingPasswords().empty());
    EXPECT_EQ(keyTokens().size(), 2u);
}

TEST_F(DevicePasswordsTest, ALoneKeyTokenAtTheEndDoesNotShiftANewEntry)
{
    // S1.9 has no password. Simply appending would give S1.9,S1.3 and then the new password,
    // making S1.3 the password of S1.9. The lone key is dropped instead.
    app->writeString(kSetting, "S1.4,pw4,S1.9");
    setPassword(3, 1, "n3w-Passw0rd");
    bound(3, 1);
    EXPECT_EQ(keyTokens(), (std::vector<wxString>{"S1.4", "S1.3"}));
    EXPECT_EQ(lookup(3, 1), "n3w-Passw0rd");
    EXPECT_EQ(lookup(4, 1), "pw4");
    EXPECT_FALSE(settingsFileText().Contains("n3w-Passw0rd"));
}

// ---- refusals ----

TEST_F(DevicePasswordsTest, AStoredPasswordIsSentAtMostOnceWithinTheWindow)
{
    app->writeString(kSetting, "S1.3,secret");
    struct Case {
        std::int64_t gapMs;
        bool secondSends;
    };
    // The limit itself is outside the window: 1999 ms still counts as a repeat, 2000 ms does not.
    // A clock that steps back, as with -10, counts as inside.
    for (const Case& c : {Case{1500, false}, Case{2500, true}, Case{1999, false}, Case{2000, true}, Case{-10, false}}) {
        SCOPED_TRACE(c.gapMs);
        nowMs += 1'000'000; // past the window of the last case
        rec.clear();
        refused(BindAckEvent::RESULT_PASSWORD_REQUIRED);
        ASSERT_EQ(rec.ids(), std::vector<int>{EVENT_SEND_DEVICE_PASSWORD});
        AddressConnIdStringPayload sent;
        ASSERT_TRUE(rec.payload(0, sent));
        EXPECT_EQ(sent.string, "secret");
        EXPECT_EQ(sent.address, 3u);
        EXPECT_EQ(sent.connectionId, 1u);

        nowMs += c.gapMs;
        rec.clear();
        refused(BindAckEvent::RESULT_WRONG_PASSWORD);
        if (c.secondSends) {
            EXPECT_EQ(rec.ids(), std::vector<int>{EVENT_SEND_DEVICE_PASSWORD});
            continue;
        }
        // The delete is queued before the request, so the old entry is gone by the time the user
        // can answer. Here it is only recorded and not carried out, which is why the next case
        // finds the stored password again.
        ASSERT_EQ(rec.ids(), (std::vector<int>{EVENT_SET_PRESAVED_PASSWORD, EVENT_REQUEST_DEVICE_PASSWORD}));
        AddressConnIdStringPayload del;
        ASSERT_TRUE(rec.payload(0, del));
        // An empty text is what tells the handler of this event to delete the entry.
        EXPECT_EQ(del.string, "");
        EXPECT_EQ(del.address, 3u);
        RequestDevicePasswordPayload ask;
        ASSERT_TRUE(rec.payload(1, ask));
        EXPECT_TRUE(ask.wrongPassword);
        EXPECT_TRUE(passwords().passwordRetries().empty());
    }
}

TEST_F(DevicePasswordsTest, AWrongStoredPasswordIsDeletedAndTheUserAsked)
{
    LogCapture log;
    app->writeString(kSetting, "S1.4,k33p-Me-pw,S1.3,wrongpw");
    refused(BindAckEvent::RESULT_PASSWORD_REQUIRED);
    // 300 ms is well inside the window, so this refusal is blamed on the password just sent.
    nowMs += 300;
    refused(BindAckEvent::RESULT_WRONG_PASSWORD);
    ASSERT_EQ(rec.count(EVENT_SET_PRESAVED_PASSWORD), 1u);

    // The main loop reaches the delete.
    for (std::size_t i = 0; i < rec.size(); ++i) {
        if (rec.at(i).GetId() == EVENT_SET_PRESAVED_PASSWORD) {
            // The handler takes a modifiable event, so it works on a copy and the recorded one
            // stays as it was.
            wxThreadEvent copy(rec.at(i));
            passwords().handleSetPresavedPassword(copy);
        }
    }
    EXPECT_EQ(lookup(3, 1), "");
    EXPECT_EQ(lookup(4, 1), "k33p-Me-pw");
    EXPECT_EQ(keyTokens(), std::vector<wxString>{"S1.4"});

    // Nothing more is sent: the next refusal asks the user.
    rec.clear();
    nowMs += 100;
    refused(BindAckEvent::RESULT_PASSWORD_REQUIRED);
    // With the entry gone there is nothing to send and nothing to delete, so the request stands
    // alone.
    EXPECT_EQ(rec.ids(), std::vector<int>{EVENT_REQUEST_DEVICE_PASSWORD});

    EXPECT_EQ(log.countContaining("Sending presaved password for device 3 on connection 1"), 1u);
    for (const LogCapture::Line& line : log.lines()) {
        EXPECT_FALSE(line.text.Contains("wrongpw")) << line.text;
        EXPECT_FALSE(line.text.Contains("k33p-Me-pw")) << line.text;
    }
    EXPECT_FALSE(settingsFileText().Contains("k33p-Me-pw")) << "the rewrite protected the clear-text entry";
}

// ---- protected storage ----

TEST_F(DevicePasswordsTest, StoredPasswordsNeverAppearInClearInTheFileOrTheLog)
{
    LogCapture log;
    // Both passwords stored below contain Sup3r, so one search for that fragment finds either of
    // them.
    const wxString secret = "Sup3r-S3cret";
    setPassword(3, 1, secret);
    bound(3, 1);
    setPassword(4, 1, secret + "4");
    bound(4, 1);
    refused(BindAckEvent::RESULT_PASSWORD_REQUIRED, 4);
    EXPECT_EQ(rec.count(EVENT_SEND_DEVICE_PASSWORD), 1u) << "the stored password is usable";
    // Deleting one entry rewrites the list, and the remaining entry must still open afterwards.
    setPassword(3, 1, "");
    EXPECT_EQ(lookup(4, 1), secret + "4");

    const wxString file = settingsFileText();
    // Shows that the text read really holds the setting. Without this, an empty file would pass
    // the next check.
    EXPECT_TRUE(file.Contains("PresavedPasswords"));
    EXPECT_FALSE(file.Contains("Sup3r")) << file;
    for (const LogCapture::Line& line : log.lines())
        EXPECT_FALSE(line.text.Contains("Sup3r")) << line.text;

    // The key lives outside the settings file, owner-only.
    struct stat st {};
    const std::string keyFile = (app->settings().localFilePath() + ".pwkey").utf8_string();
    ASSERT_EQ(::stat(keyFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
}

TEST_F(DevicePasswordsTest, AProtectedTokenThatDoesNotOpenCountsAsNoPassword)
{
    setPassword(3, 1, "secret");
    bound(3, 1);
    const std::vector<wxString> tokens = DevicePasswords::splitTokens(setting(kSetting));
    ASSERT_EQ(tokens.size(), 2u);
    ASSERT_TRUE(PasswordVault::isProtected(tokens[1]));

    wxString flipped = tokens[1];
    const std::size_t inside = 5 + 20; // a whole sextet of the ciphertext or tag, after "{bc1}"
    // Another base64 letter keeps the token decodable, so it is the changed content that makes it
    // fail and not its form.
    flipped[inside] = flipped[inside] == 'A' ? 'B' : 'A';
    const wxString cases[] = {
        "S1.3," + flipped,          // tampered
        "S1.4," + tokens[1],        // moved to another device
        "S1.3,{bc1}",               // too short
        "S1.3,{bc1}!!not-base64!!", // not base64
    };
    for (const wxString& value : cases) {
        app->writeString(kSetting, value);
        // Both devices are looked up for each value, so a token moved from S1.3 to S1.4 must open
        // for neither.
        EXPECT_EQ(lookup(3, 1), "") << value;
        EXPECT_EQ(lookup(4, 1), "") << value;
    }
    // The same token, unchanged and under its own key, still opens. The failures above therefore
    // come from the changes made to it.
    app->writeString(kSetting, "S1.3," + tokens[1]);
    EXPECT_EQ(lookup(3, 1), "secret");
}

TEST(PasswordVault, WithoutItsKeyFileNothingOpensAndNothingIsStored)
{
    // An empty path leaves the vault nowhere to keep its key.
    PasswordVault noPlace([] { return wxString(); });
    EXPECT_EQ(noPlace.protect("pw", "S1.3"), "");
    wxString out;
    EXPECT_FALSE(noPlace.reveal("{bc1}AAAA", "S1.3", out));
    // Text without the {bc1} prefix is handed back as it stands, so entries in clear text stay
    // readable without a key.
    EXPECT_TRUE(noPlace.reveal("clear", "S1.3", out));
    EXPECT_EQ(out, "clear");
}

// ---- certificate-key password ----

TEST_F(DevicePasswordsTest, TheKeyPasswordRequestIsAnsweredAtOnceWithNothing)
{
    LogCapture log;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    wxString answer;
    GetPasswordPayload p;
    p.prompt = "Enter the SSL certificate password:";
    // The payload carries pointers to locals of this test. They stay valid because the asking
    // thread is joined before the test returns.
    p.mutex = &m;
    p.condition = &cv;
    p.done = &done;
    p.password = &answer;

    std::thread asker([&] {
        std::unique_lock<std::mutex> lock(m);
        // The flag is checked before waiting, so an answer given before this thread gets here is
        // not missed. Waiting on the notification alone could then block forever.
        cv.wait(lock, [&] { return done; });
    });
    wxThreadEvent e = eventWith(EVENT_GET_PASSWORD, p);
    passwords().handleSynchronousGetPassword(e);
    asker.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(answer, "");
    EXPECT_EQ(log.countContaining("Unable to get password with no GUI"), 1u);
}

} // namespace
