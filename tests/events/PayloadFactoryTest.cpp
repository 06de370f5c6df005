// The "EVT" factory: the event it queues for each element name, the answers,
// and the refusal of the stop sequence's ids on the final 32-bit id.

#include <gtest/gtest.h>

#include "events/EventBus.h"
#include "events/PayloadAccess.h"
#include "events/PayloadFactory.h"
#include "events/Payloads.h"
#include "support/TestEventLoop.h"

namespace {

// Posts XML text to the serialized-event functions and checks both the answer string and the
// wxThreadEvent that results. post() queues the event through postSerializedEvent and then pumps
// the loop, so the event is already in rec when it returns. rec belongs to the fixture, so each
// test starts with an empty recorder. Tests that need to see the event before it is queued call
// buildSerializedEvent instead, which fills a raw pointer that the test then owns. An answer other
// than "OK" has to go with a null pointer and an empty recorder.
class PayloadFactoryTest : public EventLoopTest {
protected:
    // Every id the tests use, recorded without passing anything on.
    EventRecorder rec{{0, EVENT_TOGGLE_DEBUG_MODE, EVENT_ADD_MANUAL_HUB, EVENT_USE_DEVICE, EVENT_TOGGLE_SKYREACH,
                       EVENT_STOP_CONNECTION_MANAGER, EVENT_CONNECTIONS_CLOSED, EVENT_CONNECTION_MANAGER_STOPPED,
                       EVENT_STOP_DRIVER, EVENT_CLOSE_CONNECTION, EVENT_RENAME_SERVER, EVENT_IGNORE_DEVICE,
                       EVENT_DEVICE_RENAME, EVENT_SET_DEVICE_NICKNAME, EVENT_TOGGLE_AUTO_USE_HUB,
                       EVENT_ADD_REVERSE_CLIENT, EVENT_ADD_SKYREACH_ADDRESS, EVENT_SEND_TO_GADGET},
                      false};

    // Posts text and returns the answer, with the queued events pumped.
    wxString post(const wxString& text)
    {
        // Taken before the pump, so the answer tells about parsing and queuing and not about what
        // a handler does later.
        const wxString answer = postSerializedEvent(text);
        TestEventLoop::pumpEvents();
        return answer;
    }
};

TEST_F(PayloadFactoryTest, HostPortPayloadQueuesAddManualHub)
{
    EXPECT_EQ(post("<HostPortPayload eventId=\"21\" host=\"h\" port=\"7575\"/>"), "OK");
    ASSERT_EQ(rec.ids(), (std::vector<int>{EVENT_ADD_MANUAL_HUB}));
    HostPortPayload hp;
    ASSERT_TRUE(rec.payload(0, hp));
    EXPECT_EQ(hp.host, "h");
    EXPECT_EQ(hp.port, 7575);
    // The data travels in the payload alone: extra long, string and event object keep their
    // defaults, so handlers cannot expect anything there.
    EXPECT_EQ(rec.at(0).GetExtraLong(), 0);
    EXPECT_TRUE(rec.at(0).GetString().empty());
    EXPECT_EQ(rec.at(0).GetEventObject(), nullptr);
}

TEST_F(PayloadFactoryTest, EachOfTheNineClassesIsRebuilt)
{
    // Eight posts go in before anything is read back, and index n of the recorder belongs to post
    // n. HostPortPayload, the ninth class, has the test above. Several texts leave attributes out,
    // as idProduct here, and are still answered with "OK".
    EXPECT_EQ(post("<QualifiedAddressPayload eventId=\"57\" address=\"3\" connectionId=\"1\"/>"), "OK");
    EXPECT_EQ(post("<StringPayload eventId=\"23\" string=\"abc-def\"/>"), "OK");
    EXPECT_EQ(post("<IgnoreDevicePayload eventId=\"72\" idVendor=\"1\" qualifyBySerial=\"true\"/>"), "OK");
    EXPECT_EQ(post("<AddressConnIdStringPayload eventId=\"26\" address=\"2\" connectionId=\"3\" string=\"n\"/>"), "OK");
    EXPECT_EQ(post("<SetDeviceNicknamePayload eventId=\"25\" nickname=\"nick\"/>"), "OK");
    EXPECT_EQ(post("<ToggleAutoUsePayload eventId=\"49\" serverName=\"srv\" state=\"1\"/>"), "OK");
    EXPECT_EQ(post("<RenameServerPayload eventId=\"18\" serverSerial=\"S\" serverName=\"N\"/>"), "OK");
    EXPECT_EQ(post("<ReversePayload eventId=\"74\" serverSerial=\"S\" clientPort=\"7573\"/>"), "OK");
    // An ASSERT, because the reads below go up to index 7.
    ASSERT_EQ(rec.size(), 8u);

    QualifiedAddressPayload q;
    ASSERT_TRUE(rec.payload(0, q));
    EXPECT_EQ(rec.at(0).GetId(), EVENT_USE_DEVICE);
    EXPECT_EQ(q.address, 3u);
    EXPECT_EQ(q.connectionId, 1);
    StringPayload s;
    ASSERT_TRUE(rec.payload(1, s));
    EXPECT_EQ(s.string, "abc-def");
    IgnoreDevicePayload ig;
    ASSERT_TRUE(rec.payload(2, ig));
    EXPECT_TRUE(ig.qualifyBySerial);
    AddressConnIdStringPayload acs;
    ASSERT_TRUE(rec.payload(3, acs));
    EXPECT_EQ(acs.string, "n");
    SetDeviceNicknamePayload nick;
    ASSERT_TRUE(rec.payload(4, nick));
    EXPECT_EQ(nick.nickname, "nick");
    ToggleAutoUsePayload t;
    ASSERT_TRUE(rec.payload(5, t));
    EXPECT_EQ(t.serverName, "srv");
    RenameServerPayload rn;
    ASSERT_TRUE(rec.payload(6, rn));
    EXPECT_EQ(rn.serverName, "N");
    ReversePayload rp;
    ASSERT_TRUE(rec.payload(7, rp));
    EXPECT_EQ(rp.clientPort, 7573u);
}

TEST_F(PayloadFactoryTest, OtherNamesQueueTheIdWithoutPayload)
{
    struct Case {
        const char* text;
        int id;
    };
    // Two of these classes have an XML form of their own, ToggleSkyReachPayload and
    // SendToGadgetPayload, yet the factory queues their ids bare. The last two rows show that
    // names are compared whole and with letter case: neither a lower-case name nor one with an
    // extra "X" gets a payload.
    const Case cases[] = {
        {"<NoSuchPayload eventId=\"5\"/>", EVENT_TOGGLE_DEBUG_MODE},
        {"<ToggleSkyReachPayload eventId=\"94\" serverSerial=\"S\" on=\"true\"/>", EVENT_TOGGLE_SKYREACH},
        {"<SendToGadgetPayload eventId=\"154\" address=\"1\"/>", EVENT_SEND_TO_GADGET},
        {"<hostportpayload eventId=\"21\" host=\"h\"/>", EVENT_ADD_MANUAL_HUB},
        {"<QualifiedAddressPayloadX eventId=\"57\"/>", EVENT_USE_DEVICE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // One recorder serves all rows. Without the clear, ids() would hold the earlier rows'
        // events too and index 0 would stay the first row's event.
        rec.clear();
        EXPECT_EQ(post(c.text), "OK");
        ASSERT_EQ(rec.ids(), (std::vector<int>{c.id}));
        EXPECT_FALSE(hasPayload(rec.at(0)));
    }
}

TEST_F(PayloadFactoryTest, PayloadOfTheWrongClassForTheIdIsQueuedAndIgnoredByItsHandler)
{
    LogCapture log;
    bool used = false;
    // readPayload returns false when the event holds another class, so used stays false unless the
    // type matches.
    auto handler = [&](wxThreadEvent& e) {
        QualifiedAddressPayload q;
        if (!readPayload(e, q))
            return;
        used = true;
    };
    wxTheApp->Bind(wxEVT_THREAD, handler, EVENT_USE_DEVICE);
    // Id 57 is EVENT_USE_DEVICE, which goes with QualifiedAddressPayload. The factory does not
    // compare class and id, hence the "OK"; the mismatch shows up first in the handler.
    EXPECT_EQ(postSerializedEvent("<StringPayload eventId=\"57\" string=\"x\"/>"), "OK");
    TestEventLoop::pumpEvents();
    // Unbind finds a functor by its address, so the lambda has to be the same named object that
    // was bound. It must go before the locals it captures by reference do.
    wxTheApp->Unbind(wxEVT_THREAD, handler, EVENT_USE_DEVICE);
    EXPECT_FALSE(used);
    EXPECT_EQ(log.countContaining("Incorrect or non-convertible data type"), 1u);
}

TEST_F(PayloadFactoryTest, EventIdReadsLikeAtoi)
{
    struct Case {
        const char* value;
        int id;
    };
    // Reading stops at the first character that is no digit ("21abc" gives 21), leading blanks and
    // one sign are accepted, and text without digits gives 0.
    const Case cases[] = {{"21abc", 21}, {"  21", 21}, {"abc", 0}, {"", 0}, {"+35", 35}, {"-1", -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // Set to null for each row, so the ASSERT below cannot pass on a pointer left from the row
        // before. The event is not queued, so the test deletes it.
        wxThreadEvent* e = nullptr;
        EXPECT_EQ(buildSerializedEvent(wxString::Format("<HostPortPayload eventId=\"%s\"/>", c.value), e), "OK");
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->GetId(), c.id);
        delete e;
    }
    // A missing eventId queues id 0, which nothing handles.
    EXPECT_EQ(post("<QualifiedAddressPayload address=\"3\"/>"), "OK");
    // Only the one post above reaches the recorder: the loop built its events without queuing
    // them.
    EXPECT_EQ(rec.ids(), (std::vector<int>{0}));
}

TEST_F(PayloadFactoryTest, StopSequenceIdsAreRefusedAsTheFinal32BitId)
{
    LogCapture log;
    // The id is judged after it has wrapped to 32 bits. 4294967328 - 4294967296 is 32, and
    // -4294967264 + 4294967296 is 32 as well, so a comparison of the text or of a wider number
    // would let these through.
    const char* refused[] = {
        "32",          "33", "34", " 34", "+33", "32abc",
        "4294967328",  // 2^32 + 32
        "4294967329",  // 2^32 + 33
        "8589934626",  // 2 * 2^32 + 34
        "-4294967264", // -(2^32 - 32)
        "-4294967263", // -(2^32 - 33)
    };
    for (const char* id : refused) {
        SCOPED_TRACE(id);
        // The refusal goes by the id alone, whether the element name is a known class or not.
        for (const char* name : {"QualifiedAddressPayload", "NoSuchPayload"}) {
            wxThreadEvent* e = nullptr;
            const wxString answer = buildSerializedEvent(wxString::Format("<%s eventId=\"%s\"/>", name, id), e);
            EXPECT_EQ(answer, EVT_ANSWER_REFUSED);
            EXPECT_TRUE(answer.StartsWith("ERROR"));
            EXPECT_EQ(e, nullptr);
            EXPECT_EQ(post(wxString::Format("<%s eventId=\"%s\"/>", name, id)), EVT_ANSWER_REFUSED);
        }
    }
    EXPECT_EQ(rec.size(), 0u);
    // The 11 ids, 2 names and 2 calls make 44 refusals; the test asks for at least one log line
    // and leaves the number open.
    EXPECT_GE(log.countContaining("refused"), 1u);

    // Their neighbours go through.
    EXPECT_EQ(post("<X eventId=\"31\"/>"), "OK");
    EXPECT_EQ(post("<X eventId=\"35\"/>"), "OK");
    EXPECT_EQ(post("<X eventId=\"4294967331\"/>"), "OK"); // 2^32 + 35
    // 31 is EVENT_CLOSE_CONNECTION and 35 is EVENT_STOP_DRIVER. 4294967331 wraps to 35 again, so
    // that id is expected twice.
    EXPECT_EQ(rec.ids(), (std::vector<int>{EVENT_CLOSE_CONNECTION, EVENT_STOP_DRIVER, EVENT_STOP_DRIVER}));
}

TEST_F(PayloadFactoryTest, TextThatDoesNotParseQueuesNothing)
{
    // Blank text and a lone comment have no element, and a repeated attribute is not well-formed
    // XML. All six inputs give the same answer, so a caller cannot tell the causes apart.
    for (const char* text : {"", "   ", "<HostPortPayload eventId=\"21\"", "plain letters", "<!-- c -->",
                             "<HostPortPayload eventId=\"21\" eventId=\"22\"/>"}) {
        SCOPED_TRACE(text);
        wxThreadEvent* e = nullptr;
        EXPECT_EQ(buildSerializedEvent(text, e), "ERROR:XML load failed");
        EXPECT_EQ(e, nullptr);
        EXPECT_EQ(post(text), "ERROR:XML load failed");
    }
    EXPECT_EQ(rec.size(), 0u);
}

} // namespace
