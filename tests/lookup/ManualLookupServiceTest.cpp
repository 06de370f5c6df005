// The manual server list: parsing of the stored entries, the scans and their
// announcements (host, port, TLS and text of each), adding and removing
// entries through the control events, the delayed first scan, and the
// service's answer to the state-control event.

#include "lookup/ManualLookupService.h"
#include "connection/TCPTransport.h"
#include "events/EventBus.h"
#include "events/HostPortPayload.h"
#include "events/LookupStateChangePayload.h"
#include "events/LookupStateControlEvent.h"
#include "lookup/ManualHubList.h"
#include "support/TestApplication.h"
#include "support/TestEventLoop.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>

namespace {

using namespace std::chrono_literals;

// Plain copies of what an announcement said, so that they stay valid after its transport has been
// deleted.
struct Announced {
    wxString host;
    int port = 0;
    bool tls = false;
    wxString text;
    bool connected = false;
};

class ManualLookupServiceTest : public EventLoopTest {
protected:
    // Order matters: takeAnnounced deletes the transports a test left behind and compares their
    // sender with the service, so it must run while the service exists. Unbinding then precedes
    // deletion.
    ~ManualLookupServiceTest() override
    {
        takeAnnounced();
        if (service)
            service->unbindEvents();
        service.reset();
    }

    // A long first-scan delay keeps the delayed scan out of the tests that
    // do not wait for it.
    void makeService(std::chrono::milliseconds delay = 1h)
    {
        service = std::make_unique<ManualLookupService>(&app, delay);
    }

    // Every announcement so far; the transports are deleted here, as the
    // connection manager would for servers it already has.
    std::vector<Announced> takeAnnounced()
    {
        TestEventLoop::pumpEvents();
        std::vector<Announced> out;
        // Starts after the records handled by earlier calls. Their transports are already deleted,
        // and reading them again would touch freed memory. It also makes each call return just
        // what is new.
        for (std::size_t i = seen_; i < found.size(); ++i) {
            LookupStateChangePayload p;
            if (!found.payload(i, p) || !p.transport)
                continue;
            // Everything is read from the transport here because it is deleted a few lines further
            // down.
            out.push_back({p.transport->getHost(), p.transport->getPort(), p.transport->usesTLS(), p.serviceText,
                           !p.transport->isClosed()});
            EXPECT_EQ(p.service, service.get());
            delete p.transport;
        }
        seen_ = found.size();
        return out;
    }

    // Pumps before returning, so the stored list is up to date when the caller looks at it.
    void post(int id, const wxString& host, int port)
    {
        HostPortPayload hp;
        hp.host = host;
        hp.port = port;
        queuePayload(id, hp);
        TestEventLoop::pumpEvents();
    }

    // The fallback text tells a setting that was never written from one written as empty, which is
    // what removing the last entry leaves.
    wxString stored() { return app.readString("/Settings/ManualHubs", "<missing>"); }

    TestApplication app;
    // Not passed on: no connection manager here.
    EventRecorder found{{EVENT_SERVER_FOUND}, false};
    // Bound before the service and so run after its handlers: it counts the events that the
    // service passed on.
    EventRecorder passedOn{EVENT_ADD_MANUAL_HUB, EVENT_REMOVE_MANUAL_HUB};
    std::unique_ptr<ManualLookupService> service;

private:
    std::size_t seen_ = 0;
};

// An entry is split at its last colon, and what follows must be digits only and fit a number. A
// sign, a blank, trailing letters or an overflow make it no server. Brackets stay in the host.
TEST(ManualHubListParse, EntriesAndNumbers)
{
    struct Case {
        const char* entry;
        bool server;
        const char* host;
        int port;
    } cases[] = {
        {"hub.example:7575", true, "hub.example", 7575},
        {"[fe80::1]:7574", true, "[fe80::1]", 7574},
        {"10.0.0.2:75", true, "10.0.0.2", 75},
        {"fe80::1", true, "fe80:", 1}, // the last colon splits, as stored
        {"nocolon", false, "", 0},
        {"host:", false, "", 0},
        {"host:75x", false, "", 0},
        {"host:-1", false, "", 0},
        {"host: 75", false, "", 0},
        {"host:99999999999", false, "", 0},
        {"", false, "", 0},
        {"5KqtQhNbm4ksSXLTxr3bVg-2fNXEy", false, "", 0}, // a SkyReach address
        {"5KqtQhNbm4ksSXLTxr3bVg-2fN:75", true, "5KqtQhNbm4ksSXLTxr3bVg-2fN", 75},
    };
    for (const Case& c : cases) {
        ManualHubList::Server s;
        EXPECT_EQ(ManualHubList::parseServer(c.entry, s), c.server) << c.entry;
        // Host and port are compared for accepted entries only; nothing is promised about them
        // after a refusal.
        if (c.server) {
            EXPECT_EQ(s.host, c.host) << c.entry;
            EXPECT_EQ(s.port, c.port) << c.entry;
        }
    }
    EXPECT_TRUE(ManualHubList::isNumberInList(443, "7574,443"));
    // Entries that are no numbers, or are empty, are skipped without ending the search.
    EXPECT_TRUE(ManualHubList::isNumberInList(7574, "x,,7574"));
    EXPECT_FALSE(ManualHubList::isNumberInList(443, ""));
    // Entries must match as whole text: 4430 merely begins with 443, " 443" has a blank and "+443"
    // a sign.
    EXPECT_FALSE(ManualHubList::isNumberInList(443, "4430, 443,+443"));
    // Empty pieces are kept, the one after the last comma included, so callers have to cope with
    // them.
    EXPECT_EQ(ManualHubList::split("a,,b,"), (std::vector<wxString>{"a", "", "b", ""}));
    EXPECT_EQ(ManualHubList::entryFor("Hub.Example", 75), "hub.example:75");
}

TEST_F(ManualLookupServiceTest, ScanAnnouncesEveryServerEntry)
{
    // Seven entries, of which three are servers. The empty one, the two without a colon and
    // "bad:port" are passed over without stopping the scan.
    app.presetString("/Settings/ManualHubs",
                     "hub.example:7575,,[fe80::1]:7574,5KqtQhNbm4ksSXLTxr3bVg-2fNXEy,nocolon,bad:port,Upper.Case:80");
    makeService();
    service->start();
    const std::vector<Announced> a = takeAnnounced();
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[0].host, "hub.example");
    EXPECT_EQ(a[0].port, 7575);
    EXPECT_FALSE(a[0].tls);
    EXPECT_EQ(a[0].text, "hub.example:7575");
    EXPECT_FALSE(a[0].connected) << "the connection connects it later";
    EXPECT_EQ(a[1].host, "[fe80::1]") << "brackets stay in the host text";
    EXPECT_EQ(a[1].port, 7574);
    EXPECT_TRUE(a[1].tls) << "7574 is in the default TLS port list";
    EXPECT_EQ(a[2].host, "Upper.Case");
    EXPECT_EQ(a[2].text, "Upper.Case:80") << "the entry exactly as stored";
    EXPECT_EQ(stored(), "hub.example:7575,,[fe80::1]:7574,5KqtQhNbm4ksSXLTxr3bVg-2fNXEy,nocolon,bad:port,Upper.Case:80")
        << "unparsable entries are not written back";

    // Nothing is remembered: the next scan announces them all again.
    service->refresh();
    EXPECT_EQ(takeAnnounced().size(), 3u);
}

TEST_F(ManualLookupServiceTest, PortsOutsideTheTcpRangeAreSkippedAndToldOnce)
{
    LogCapture log;
    app.presetString("/Settings/ManualHubs", "a:99999,b:0,c:65535,d:65536");
    makeService();
    service->start();
    service->refresh();
    const std::vector<Announced> a = takeAnnounced();
    ASSERT_EQ(a.size(), 2u) << "c, once for each scan";
    EXPECT_EQ(a[0].text, "c:65535");
    EXPECT_EQ(a[1].text, "c:65535");
    for (const char* entry : {"a:99999", "b:0", "d:65536"}) {
        EXPECT_EQ(log.countContaining(wxString::Format("Manual server %s skipped: its port is outside 1-65535", entry)),
                  1u)
            << entry;
    }
    EXPECT_EQ(stored(), "a:99999,b:0,c:65535,d:65536") << "left for the user to see and remove";

    post(EVENT_ADD_MANUAL_HUB, "e", 70000);
    EXPECT_EQ(stored(), "a:99999,b:0,c:65535,d:65536");
    EXPECT_TRUE(takeAnnounced().empty());
    EXPECT_EQ(log.countContaining("Manual server e:70000 not added: its port is outside 1-65535"), 1u);
}

TEST_F(ManualLookupServiceTest, EmptyListAnnouncesNothing)
{
    makeService();
    service->start();
    EXPECT_TRUE(takeAnnounced().empty());
}

TEST_F(ManualLookupServiceTest, TlsPortsComeFromTheSetting)
{
    // One entry on each side of the rule: 443 is TLS only through the setting, 7574 is in both
    // lists, and 7575 is in neither.
    app.presetString("/Settings/ManualHubs", "a:443,b:7574,c:7575");
    app.presetString("/General/SSLPort", "7574,443");
    makeService();
    service->start();
    std::vector<Announced> a = takeAnnounced();
    ASSERT_EQ(a.size(), 3u);
    EXPECT_TRUE(a[0].tls);
    EXPECT_TRUE(a[1].tls);
    EXPECT_FALSE(a[2].tls);

    // An empty setting means no TLS ports at all rather than the default list, so even 7574 turns
    // plain. The same service picks up the change, so the setting is read anew for each scan.
    app.presetString("/General/SSLPort", "");
    service->start();
    a = takeAnnounced();
    ASSERT_EQ(a.size(), 3u);
    for (const Announced& x : a)
        EXPECT_FALSE(x.tls) << x.text;
}

TEST_F(ManualLookupServiceTest, AddWritesAndAnnouncesOnlyNewEntries)
{
    app.presetString("/Settings/ManualHubs", "h:7575");
    makeService();
    // The entry is formed in lower case before it is looked up: "H" and 7575 give "h:7575", which
    // is listed, so nothing is written or announced.
    post(EVENT_ADD_MANUAL_HUB, "H", 7575);
    EXPECT_EQ(stored(), "h:7575") << "already listed in lower case";
    EXPECT_TRUE(takeAnnounced().empty());

    // "h:75" is the beginning of the stored "h:7575", so this also shows that whole entries are
    // compared and not parts of the text.
    post(EVENT_ADD_MANUAL_HUB, "H", 75);
    EXPECT_EQ(stored(), "h:7575,h:75");
    std::vector<Announced> a = takeAnnounced();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].host, "H") << "the transport keeps the host as given";
    EXPECT_EQ(a[0].text, "h:75");
    // Both requests went on to later handlers, including the one that changed nothing.
    EXPECT_EQ(passedOn.count(EVENT_ADD_MANUAL_HUB), 2u);

    // Written and flushed to the settings file.
    std::ifstream file(app.settingsFilePath().ToStdString());
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("ManualHubs=h:7575,h:75"), std::string::npos) << text;
}

TEST_F(ManualLookupServiceTest, AddToAnEmptyListStoresTheEntryAlone)
{
    makeService();
    post(EVENT_ADD_MANUAL_HUB, "[FE80::2]", 7574);
    // No comma comes before the first entry, and the letters inside the brackets are lowered as
    // well.
    EXPECT_EQ(stored(), "[fe80::2]:7574");
    std::vector<Announced> a = takeAnnounced();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_TRUE(a[0].tls);
}

TEST_F(ManualLookupServiceTest, RemoveDropsTheEntryAndTidiesTheList)
{
    // In the third row both copies of h:75 and all empty pieces go, leaving "g:1". In the fourth
    // the empty piece survives, which proves that a list without the entry is not rewritten.
    struct Case {
        const char* before;
        const char* host;
        int port;
        const char* after;
    } cases[] = {
        {"h:7575,h:75", "h", 75, "h:7575"},
        {"h:75", "H", 75, "" /* the only entry */},
        {",h:75,,g:1,h:75,", "h", 75, "g:1"},
        {"h:7575,,x", "h", 75, "h:7575,,x" /* not listed: nothing written */},
    };
    makeService();
    for (const Case& c : cases) {
        // The service stays the same for all rows, so it must read the list again at each event.
        app.presetString("/Settings/ManualHubs", c.before);
        post(EVENT_REMOVE_MANUAL_HUB, c.host, c.port);
        EXPECT_EQ(stored(), c.after) << c.before;
    }
    // One for each row, so a request for an entry that is not listed is passed on too.
    EXPECT_EQ(passedOn.count(EVENT_REMOVE_MANUAL_HUB), 4u) << "passed on to the connection manager";
    EXPECT_TRUE(takeAnnounced().empty());
}

TEST_F(ManualLookupServiceTest, FirstScanFollowsTheDelay)
{
    app.presetString("/Settings/ManualHubs", "hub:7575");
    // start is not called: the constructor alone arranges the first scan.
    makeService(20ms);
    ASSERT_TRUE(found.waitFor(EVENT_SERVER_FOUND));
    std::vector<Announced> a = takeAnnounced();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].text, "hub:7575");
}

TEST_F(ManualLookupServiceTest, StateControlByExactName)
{
    app.presetString("/Settings/ManualHubs", "hub:7575");
    makeService();
    // Each event is only queued here; takeAnnounced pumps it and then collects what the scan
    // announced.
    queuePayload(EVENT_LOOKUP_STATE_CONTROL, LookupStateControlEvent("manual", LookupStateControlEvent::STATE_REFRESH));
    EXPECT_TRUE(takeAnnounced().empty()) << "names are compared with their case";
    queuePayload(EVENT_LOOKUP_STATE_CONTROL, LookupStateControlEvent("Manual", LookupStateControlEvent::STATE_STOP));
    EXPECT_TRUE(takeAnnounced().empty()) << "stop does nothing";
    // An empty name addresses the service as well. The stop before it left no state behind that
    // could block this scan.
    queuePayload(EVENT_LOOKUP_STATE_CONTROL, LookupStateControlEvent("", LookupStateControlEvent::STATE_REFRESH));
    EXPECT_EQ(takeAnnounced().size(), 1u) << "a refresh after a stop still scans";
    queuePayload(EVENT_LOOKUP_STATE_CONTROL, LookupStateControlEvent("Manual", LookupStateControlEvent::STATE_START));
    EXPECT_EQ(takeAnnounced().size(), 1u);
}

TEST_F(ManualLookupServiceTest, UnboundServiceHearsNothing)
{
    app.presetString("/Settings/ManualHubs", "hub:7575");
    makeService();
    // Takes away the scan handler together with those for the list, so neither event below has any
    // effect on announcements or the stored setting.
    service->unbindEvents();
    queueEvent(EVENT_SCAN_MANUAL_HUBS);
    post(EVENT_ADD_MANUAL_HUB, "new", 1);
    EXPECT_TRUE(takeAnnounced().empty());
    EXPECT_EQ(stored(), "hub:7575");
}

} // namespace
