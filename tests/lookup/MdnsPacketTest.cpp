/*
 * Checks the mDNS query builder, answer parser, name reader and server choice against packets laid
 * out byte by byte. Datagram writes fields without checking them, so the same builder makes
 * correct answers and ones with false lengths, counts or pointers. Parser tests hand the bytes to
 * parse() and compare the BrowseResult with what was put in. typicalAnswer() is the shared sample,
 * read whole, cut at every length, and with its counts overwritten. Name reading and server choice
 * run from tables, one row per case.
 */
#include "lookup/MdnsPacket.h"
#include "base/ByteWriter.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds answer datagrams the way responders write them.
class Datagram {
public:
    // The counts go into the header as given and are not matched with what is written later, so a
    // test can announce more records than it adds. 0x8400 sets the response and authoritative
    // bits. The header takes 12 bytes, so the first name starts at offset 12.
    Datagram(std::uint16_t qd, std::uint16_t an, std::uint16_t ns, std::uint16_t ar)
    {
        w_.u16be(0).u16be(0x8400).u16be(qd).u16be(an).u16be(ns).u16be(ar);
    }
    // Counted from the start of the header, as compression pointers are. Take it just before
    // writing a name that later records will point to.
    std::size_t offset() const { return w_.size(); }
    // Writes a dotted name as labels, optionally ending in a pointer.
    Datagram& name(const std::string& dotted, int pointerTo = -1)
    {
        std::size_t start = 0;
        // "hub1.local" becomes 4 hub1 5 local. An empty string skips the loop and leaves only the
        // closing zero, the root name. Keep labels to 63 bytes: the top two bits of the length
        // byte mark pointers, and nothing here checks for them.
        while (start < dotted.size()) {
            std::size_t dot = dotted.find('.', start);
            if (dot == std::string::npos)
                dot = dotted.size();
            w_.u8(static_cast<std::uint8_t>(dot - start)).bytes(dotted.data() + start, dot - start);
            start = dot + 1;
        }
        // A pointer closes the name by itself, so no zero byte may follow it: "hub1" with a
        // pointer takes 5 + 2 = 7 bytes, "hub1" alone 5 + 1 = 6.
        if (pointerTo >= 0)
            pointer(pointerTo);
        else
            w_.u8(0);
        return *this;
    }
    Datagram& pointer(int to)
    {
        // The two top bits mark a pointer and the other 14 hold the offset, so the target must be
        // below 0x4000. Offset 47 is written as C0 2F.
        w_.u8(static_cast<std::uint8_t>(0xC0 | (to >> 8))).u8(static_cast<std::uint8_t>(to & 0xFF));
        return *this;
    }
    Datagram& question(std::uint16_t type = MdnsPacket::kTypePTR)
    {
        w_.u16be(type).u16be(1);
        return *this;
    }
    // Record header after the owner name; data follows.
    Datagram& record(std::uint16_t type, std::uint16_t length)
    {
        // Ten bytes: type, class IN with the mDNS cache-flush bit, a lifetime of 120 seconds, and
        // the data length. The length is the caller's claim, so it has to be worked out by hand
        // for a correct record.
        w_.u16be(type).u16be(0x8001).u32be(120).u16be(length);
        return *this;
    }
    Datagram& raw(const Bytes& b)
    {
        w_.bytes(b.data(), b.size());
        return *this;
    }
    Datagram& raw(const std::string& s)
    {
        w_.bytes(s.data(), s.size());
        return *this;
    }
    Datagram& u8(std::uint8_t v)
    {
        w_.u8(v);
        return *this;
    }
    Datagram& u16(std::uint16_t v)
    {
        w_.u16be(v);
        return *this;
    }
    Bytes bytes() const { return w_.data(); }

private:
    ByteWriter w_;
};

// Each call starts from a new BrowseResult. A field that no record fills keeps its empty text or
// port 0, which is how the tests see that a record was not read.
BrowseResult parse(const Bytes& b)
{
    BrowseResult r;
    MdnsPacket::parseAnswer(b, r);
    return r;
}

// A typical answer: the question echoed, PTR in the answers, SRV, TXT and A in
// the additionals, every later name compressed against the question.
struct TypicalAnswer {
    Bytes bytes;
    // In the order PTR, SRV, TXT, A. The truncation test pairs these entries by index with its own
    // list, so both must change together.
    std::vector<std::size_t> recordEnds; // offset just after each record
};

TypicalAnswer typicalAnswer()
{
    TypicalAnswer t;
    Datagram d(1, 1, 0, 3);
    // The name starts at 12: "_bcusb" takes bytes 12 to 18, "_tcp" 19 to 23, and "local" starts at
    // 24. With the zero byte and 4 bytes of type and class the question ends at 35, where the PTR
    // record begins.
    d.name("_bcusb._tcp.local").question();
    // PTR: owner points at the question name; target "hub1" + pointer.
    d.pointer(12).record(MdnsPacket::kTypePTR, 7);
    // Start of the PTR data: 35 + 2 bytes of owner pointer + 10 of record header = 47. The later
    // records use it as their owner, which expands through a second pointer to the question name.
    std::size_t instance = d.offset();
    d.name("hub1", 12);
    t.recordEnds.push_back(d.offset());
    // SRV: priority 0, weight 0, port 7575, target "hub1.local".
    d.pointer(static_cast<int>(instance)).record(MdnsPacket::kTypeSRV, 6 + 7);
    d.u16(0).u16(0).u16(7575);
    d.name("hub1", 12 + 12); // "local." inside the question name
    t.recordEnds.push_back(d.offset());
    d.pointer(static_cast<int>(instance)).record(MdnsPacket::kTypeTXT, 8);
    d.u8(7).raw("serial1");
    t.recordEnds.push_back(d.offset());
    d.pointer(static_cast<int>(instance)).record(MdnsPacket::kTypeA, 4);
    d.raw(Bytes{192, 168, 7, 9});
    t.recordEnds.push_back(d.offset());
    // The record ends are 54, 79, 99 and 115, the last being the size of the datagram.
    t.bytes = d.bytes();
    return t;
}

} // namespace

TEST(MdnsQuery, PlainTypeBytesExact)
{
    Bytes q;
    // The second argument comes out as the last two bytes, the question class, where the top bit
    // asks for a unicast reply. The size is 12 for the header, 7 + 5 + 6 + 1 = 19 for the name and
    // 4 for type and class.
    ASSERT_TRUE(MdnsPacket::buildQuery("_bcusb._tcp", 0x8001, q));
    const Bytes expected = {0,   0, 0,   0,   0,   1,   0, 0,   0,   0,   0,   0,   6, '_', 'b', 'c',  'u', 's',
                            'b', 4, '_', 't', 'c', 'p', 5, 'l', 'o', 'c', 'a', 'l', 0, 0,   12,  0x80, 0x01};
    EXPECT_EQ(q, expected);
    EXPECT_EQ(q.size(), 35u);
}

TEST(MdnsQuery, TlsTypeBytesExact)
{
    Bytes q;
    ASSERT_TRUE(MdnsPacket::buildQuery("_ssl_bcusb._tcp", 1, q));
    const Bytes expected = {0,   0,   0,   0,   0,   1,   0,   0,   0,   0,   0,  0,   10,
                            '_', 's', 's', 'l', '_', 'b', 'c', 'u', 's', 'b', 4,  '_', 't',
                            'c', 'p', 5,   'l', 'o', 'c', 'a', 'l', 0,   0,   12, 0,   1};
    EXPECT_EQ(q, expected);
    EXPECT_EQ(q.size(), 39u);
}

TEST(MdnsQuery, NameMustFitItsBuffer)
{
    Bytes q;
    // 24 bytes of type make exactly 32 bytes of name.
    EXPECT_TRUE(MdnsPacket::buildQuery("_abcdefghijklmnopqr._tcp", 1, q));
    EXPECT_EQ(q.size(), 12u + 32u + 4u);
    // One more letter needs 33 bytes of name. The builder must refuse it before it touches the
    // output, so the caller's three bytes have to survive.
    Bytes untouched = {1, 2, 3};
    EXPECT_FALSE(MdnsPacket::buildQuery("_abcdefghijklmnopqrs._tcp", 1, untouched));
    EXPECT_EQ(untouched, (Bytes{1, 2, 3}));
    // An empty type, an empty label and a trailing dot are refused too: each would put a zero
    // length inside the name and end it early.
    EXPECT_FALSE(MdnsPacket::buildQuery("", 1, untouched));
    EXPECT_FALSE(MdnsPacket::buildQuery("_a.._tcp", 1, untouched));
    EXPECT_FALSE(MdnsPacket::buildQuery("_bcusb._tcp.", 1, untouched));
    EXPECT_EQ(MdnsPacket::queriedName("_bcusb._tcp"), "_bcusb._tcp.local.");
}

TEST(MdnsParse, TypicalAnswerFillsEveryField)
{
    BrowseResult r = parse(typicalAnswer().bytes);
    EXPECT_EQ(r.instanceName, "hub1._bcusb._tcp.local.");
    EXPECT_EQ(r.port, 7575);
    EXPECT_EQ(r.text, "serial1");
    EXPECT_EQ(r.ipv4Address, "192.168.7.9");
    EXPECT_EQ(r.ipv6Address, "");
}

// Spreads the records over the answer, authority and additional sections, with SRV ahead of PTR
// and addresses owned by an unrelated "x". All are still taken, so the result depends on a
// record's type and not on its section, order or owner.
TEST(MdnsParse, AnswerWithoutQuestionsAndUncompressedNames)
{
    Datagram d(0, 2, 1, 1);
    // The data is 6 bytes of priority, weight and port plus two zero bytes, which makes 8. An SRV
    // record of 7 bytes is ignored, as RecordsTooShortForTheirTypeAreIgnored shows.
    d.name("My SSL hub._ssl_bcusb._tcp.local").record(MdnsPacket::kTypeSRV, 8).u16(1).u16(2).u16(7574).u8(0).u8(0);
    d.name("_ssl_bcusb._tcp.local").record(MdnsPacket::kTypePTR, 34).name("My SSL hub._ssl_bcusb._tcp.local");
    d.name("x").record(MdnsPacket::kTypeAAAA, 16).raw(Bytes{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    d.name("x").record(MdnsPacket::kTypeTXT, 0);
    BrowseResult r = parse(d.bytes());
    EXPECT_EQ(r.instanceName, "My SSL hub._ssl_bcusb._tcp.local.");
    EXPECT_EQ(r.port, 7574);
    EXPECT_EQ(r.ipv6Address, "fe80::1");
    EXPECT_EQ(r.text, "");
}

TEST(MdnsParse, LastRecordOfATypeWins)
{
    Datagram d(0, 4, 0, 0);
    d.name("a").record(MdnsPacket::kTypeA, 4).raw(Bytes{10, 0, 0, 1});
    d.name("a").record(MdnsPacket::kTypeA, 4).raw(Bytes{10, 0, 0, 2});
    d.name("a").record(MdnsPacket::kTypeA, 5).raw(Bytes{10, 0, 0, 3, 0}); // wrong size: ignored
    d.name("a").record(MdnsPacket::kTypeAAAA, 4).raw(Bytes{10, 0, 0, 4}); // wrong size: ignored
    BrowseResult r = parse(d.bytes());
    EXPECT_EQ(r.ipv4Address, "10.0.0.2");
    EXPECT_EQ(r.ipv6Address, "");
}

// The SRV data holds a complete port, 0x1d97 = 7575, yet at 7 bytes the whole record is dropped
// and the port stays 0. Type 99 is stepped over by its length.
TEST(MdnsParse, RecordsTooShortForTheirTypeAreIgnored)
{
    Datagram d(0, 3, 0, 0);
    d.name("a").record(MdnsPacket::kTypeSRV, 7).raw(Bytes{0, 0, 0, 0, 0x1d, 0x97, 0});
    d.name("a").record(MdnsPacket::kTypePTR, 1).u8(0);
    d.name("a").record(99, 4).raw(Bytes{1, 2, 3, 4});
    BrowseResult r = parse(d.bytes());
    EXPECT_EQ(r.port, 0);
    EXPECT_EQ(r.instanceName, "");
}

TEST(MdnsParse, TextsAreCutToTheirFields)
{
    std::string longLabel(63, 'x');
    Datagram d(0, 3, 0, 0);
    d.name("a").record(MdnsPacket::kTypeTXT, 1 + 50).u8(50).raw(std::string(50, 't'));
    // Five labels of 63 bytes make a 320-byte name.
    std::string longName = longLabel + "." + longLabel + "." + longLabel + "." + longLabel + "." + longLabel;
    d.name("a").record(MdnsPacket::kTypePTR, static_cast<std::uint16_t>(5 * 64 + 1)).name(longName);
    // The explicit length 5 keeps the inner zero, which a plain literal would end at. This record
    // also replaces the 50-byte text above, so the cut to kTextMax needs a datagram of its own
    // below.
    d.name("b").record(MdnsPacket::kTypeTXT, 6).u8(5).raw(std::string("ab\0cd", 5));
    BrowseResult r = parse(d.bytes());
    EXPECT_EQ(r.instanceName.size(), BrowseResult::kInstanceNameMax);
    EXPECT_EQ(r.text, "ab"); // a text ends at its first zero byte

    Datagram d2(0, 1, 0, 0);
    d2.name("a").record(MdnsPacket::kTypeTXT, 1 + 50).u8(50).raw(std::string(50, 't'));
    EXPECT_EQ(parse(d2.bytes()).text, std::string(BrowseResult::kTextMax, 't'));
}

TEST(MdnsParse, TxtStringStaysWithinItsRecord)
{
    // The length byte claims 200 bytes; the record holds 4 and an A record follows.
    Datagram d(0, 2, 0, 0);
    // Data length 5 is the length byte plus "abcd". The A record is found only if the parser moves
    // on by the record's length and not by the 200 claimed inside it.
    d.name("a").record(MdnsPacket::kTypeTXT, 5).u8(200).raw("abcd");
    d.name("a").record(MdnsPacket::kTypeA, 4).raw(Bytes{1, 2, 3, 4});
    BrowseResult r = parse(d.bytes());
    EXPECT_EQ(r.text, "abcd");
    EXPECT_EQ(r.ipv4Address, "1.2.3.4");
}

TEST(MdnsParse, TruncatedAtEveryByteReadsOnlyWholeRecords)
{
    TypicalAnswer t = typicalAnswer();
    BrowseResult full = parse(t.bytes);
    // What each record adds, in order.
    std::vector<std::function<void(BrowseResult&)>> adds = {
        [&](BrowseResult& r) { r.instanceName = full.instanceName; },
        [&](BrowseResult& r) { r.port = full.port; },
        [&](BrowseResult& r) { r.text = full.text; },
        [&](BrowseResult& r) { r.ipv4Address = full.ipv4Address; },
    };
    // At 53 bytes nothing is expected, at 54 the instance name, at 78 still only that, and at 79
    // the port as well. Names point backwards only, so a cut never removes the target of a record
    // that is still whole.
    for (std::size_t len = 0; len <= t.bytes.size(); ++len) {
        Bytes cut(t.bytes.begin(), t.bytes.begin() + static_cast<std::ptrdiff_t>(len));
        BrowseResult expected;
        for (std::size_t i = 0; i < adds.size(); ++i)
            if (t.recordEnds[i] <= len)
                adds[i](expected);
        BrowseResult got = parse(cut);
        SCOPED_TRACE("length " + std::to_string(len));
        EXPECT_EQ(got.instanceName, expected.instanceName);
        EXPECT_EQ(got.port, expected.port);
        EXPECT_EQ(got.text, expected.text);
        EXPECT_EQ(got.ipv4Address, expected.ipv4Address);
        EXPECT_EQ(got.ipv6Address, "");
    }
}

TEST(MdnsParse, CountsLargerThanThePacket)
{
    // Bytes 4 to 11 are the four counts. After the real question the parser looks for another at
    // 35, where the PTR record's owner stands, and so runs on through the records.
    Bytes b = typicalAnswer().bytes;
    for (std::size_t i = 4; i < 12; ++i)
        b[i] = 0xFF; // 65535 of each
    BrowseResult r = parse(b);
    // Every byte is taken for questions until a name fails, so nothing is
    // read as a record.
    EXPECT_EQ(r.port, 0);
    EXPECT_EQ(r.instanceName, "");
    EXPECT_EQ(r.ipv4Address, "");

    // With no questions the one record is read normally. Running out of data then ends the reading
    // without discarding what was found.
    Datagram d(0, 0xFFFF, 0xFFFF, 0xFFFF);
    d.name("a").record(MdnsPacket::kTypeA, 4).raw(Bytes{5, 6, 7, 8});
    EXPECT_EQ(parse(d.bytes()).ipv4Address, "5.6.7.8");
}

TEST(MdnsParse, OversizeDataLengthEndsTheRecords)
{
    // The second answer claims more data than the datagram holds: it is not
    // read, and neither are the additionals.
    Datagram d(0, 2, 0, 1);
    d.name("a").record(MdnsPacket::kTypeA, 4).raw(Bytes{1, 1, 1, 1});
    // Only 21 bytes follow this record header: 6 here and 15 of the TXT record. The port is among
    // them, but a record is taken whole or not at all.
    d.name("a").record(MdnsPacket::kTypeSRV, 500).u16(0).u16(0).u16(7575);
    d.name("a").record(MdnsPacket::kTypeTXT, 2).u8(1).raw("z");
    BrowseResult r = parse(d.bytes());
    EXPECT_EQ(r.ipv4Address, "1.1.1.1");
    EXPECT_EQ(r.port, 0);
    EXPECT_EQ(r.text, "");
}

// Lengths 0 to 11 lack a full header. At 12 the header is complete and claims 65535 of everything,
// with no byte behind it.
TEST(MdnsParse, GarbageHeaders)
{
    for (std::size_t n = 0; n <= 12; ++n) {
        Bytes b(n, 0xFF);
        BrowseResult r = parse(b);
        EXPECT_TRUE(r.instanceName.empty() && r.text.empty() && r.port == 0);
    }
}

// Names on their own: offset 12 is where the name under test starts.
struct NameCase {
    // Also becomes the test's name, with other characters turned into underscores, so it must stay
    // unique within the table after that change.
    const char* what;
    Bytes body;         // bytes after the 12-byte header
    std::size_t offset; // where to read
    bool valid;
    std::string expanded;
    // Offset just after the name where it was read, not where a pointer led. Like the expanded
    // text it is compared only for valid names.
    std::size_t end;
};

class MdnsName : public ::testing::TestWithParam<NameCase> {};

TEST_P(MdnsName, Reads)
{
    const NameCase& c = GetParam();
    // Filler in place of a header, so that body[0] lies at offset 12 and pointers in the table can
    // use real datagram offsets.
    Bytes b(12, 0);
    b.insert(b.end(), c.body.begin(), c.body.end());
    // Values no valid row produces: if readName fails, both outputs must still hold them.
    std::string name = "unchanged";
    std::size_t end = 999;
    bool ok = MdnsPacket::readName(b, c.offset, &name, end);
    EXPECT_EQ(ok, c.valid);
    if (c.valid) {
        EXPECT_EQ(name, c.expanded);
        EXPECT_EQ(end, c.end);
    } else {
        EXPECT_EQ(name, "unchanged");
        EXPECT_EQ(end, 999u);
    }
    // A null name asks for the end only. Skipping must accept and refuse exactly the same names as
    // reading the text.
    std::size_t skipEnd = 0;
    EXPECT_EQ(MdnsPacket::readName(b, c.offset, nullptr, skipEnd), c.valid);
}

// The "x" name takes 12 to 14, so pointer n, counted from 1, lies at 15 + 2(n - 1). Reading from
// the last one follows as many pointers as hops says: number 16 lies at 45 and ends at 47.
Bytes chainOfPointers(int hops)
{
    // "x" at 12, then pointers each to the one before; the last is read.
    Bytes body = {1, 'x', 0};
    std::size_t prev = 12;
    for (int i = 0; i < hops; ++i) {
        std::size_t here = 12 + body.size();
        body.push_back(static_cast<std::uint8_t>(0xC0 | (prev >> 8)));
        body.push_back(static_cast<std::uint8_t>(prev & 0xFF));
        prev = here;
    }
    return body;
}

// Takes 2 * count + 1 bytes, so 64 labels end at 12 + 129. dottedA() gives the matching text.
Bytes labels(int count)
{
    Bytes body;
    for (int i = 0; i < count; ++i) {
        body.push_back(1);
        body.push_back('a');
    }
    body.push_back(0);
    return body;
}

std::string dottedA(int count)
{
    std::string s;
    for (int i = 0; i < count; ++i)
        s += "a.";
    return s;
}

// The rows fix the limits at 16 pointers and 64 labels, each with the first value beyond it. The
// forward pointer leads to a valid root name at 14 and is refused for its direction alone. "loop
// through a label" only jumps backwards, from 14 to 12, so a check of direction against the
// pointer's own place would not end it.
INSTANTIATE_TEST_SUITE_P(
    Table, MdnsName,
    ::testing::Values(NameCase{"root", {0}, 12, true, "", 13},
                      NameCase{"labels", {3, 'h', 'u', 'b', 5, 'l', 'o', 'c', 'a', 'l', 0}, 12, true, "hub.local.", 23},
                      NameCase{"pointer ends two bytes after it",
                               {5, 'l', 'o', 'c', 'a', 'l', 0, 3, 'h', 'u', 'b', 0xC0, 12},
                               19,
                               true,
                               "hub.local.",
                               12 + 13},
                      NameCase{"offset at the end", {}, 12, false, "", 0},
                      NameCase{"offset past the end", {0}, 14, false, "", 0},
                      NameCase{"label past the end", {5, 'l', 'o', 'c'}, 12, false, "", 0},
                      NameCase{"no terminating zero", {3, 'h', 'u', 'b'}, 12, false, "", 0},
                      NameCase{"half a pointer", {3, 'h', 'u', 'b', 0xC0}, 12, false, "", 0},
                      NameCase{"pointer past the end", {0xC0, 0xFF}, 12, false, "", 0},
                      NameCase{"pointer to itself", {0xC0, 12}, 12, false, "", 0},
                      NameCase{"forward pointer", {0xC0, 14, 0}, 12, false, "", 0},
                      NameCase{"loop through a label", {1, 'a', 0xC0, 12}, 12, false, "", 0},
                      NameCase{"two pointers in a loop", {1, 'a', 0xC0, 16, 1, 'b', 0xC0, 12}, 16, false, "", 0},
                      NameCase{"sixteen hops", chainOfPointers(16), 12 + 3 + 30, true, "x.", 12 + 3 + 32},
                      NameCase{"seventeen hops", chainOfPointers(17), 12 + 3 + 32, false, "", 0},
                      NameCase{"64 labels", labels(64), 12, true, dottedA(64), 12 + 129},
                      NameCase{"65 labels", labels(65), 12, false, "", 0}),
    [](const ::testing::TestParamInfo<NameCase>& info) {
        // googletest wants letters, digits and underscores in parameter names. The cast matters
        // because isalnum is undefined for negative char values.
        std::string s = info.param.what;
        for (char& ch : s)
            if (!isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return s;
    });

// After a bad question name the parser does not look for the records, so the correct A record
// behind it stays unread.
TEST(MdnsParse, InvalidQuestionNameStopsTheDatagram)
{
    Datagram d(1, 1, 0, 0);
    d.pointer(12).question(); // points at itself
    d.name("a").record(MdnsPacket::kTypeA, 4).raw(Bytes{1, 2, 3, 4});
    EXPECT_EQ(parse(d.bytes()).ipv4Address, "");
}

// The last PTR wins even if its target cannot be read: the "hub" found first must not remain.
TEST(MdnsParse, PtrWithInvalidTargetClearsTheInstance)
{
    Datagram d(0, 2, 0, 0);
    d.name("a").record(MdnsPacket::kTypePTR, 5).name("hub");
    // Skips the next record's owner name "a" (3 bytes) and its header (10) to reach its data. Here
    // that is 30 + 13 = 43, and the pointer written there leads to 43.
    std::size_t second = d.offset() + 3 + 10;
    d.name("a").record(MdnsPacket::kTypePTR, 2).pointer(static_cast<int>(second)); // points at itself
    EXPECT_EQ(parse(d.bytes()).instanceName, "");
}

struct SelectCase {
    const char* what;
    // The rows fill it by position: IPv4 address, IPv6 address, port, text, instance name.
    // Reordering the members of BrowseResult would break the table.
    BrowseResult result;
    bool preferIPv6;
    bool found;
    std::string host;
    bool useTLS;
};

class MdnsSelect : public ::testing::TestWithParam<SelectCase> {};

TEST_P(MdnsSelect, Chooses)
{
    const SelectCase& c = GetParam();
    FoundServer s;
    // The verdict is asserted first because the server is filled in only when one was found. Port
    // and text must be passed on unchanged from the result.
    ASSERT_EQ(MdnsPacket::selectServer(c.result, "_bcusb._tcp.local.", c.preferIPv6, s), c.found);
    if (c.found) {
        EXPECT_EQ(s.host, c.host);
        EXPECT_EQ(s.port, c.result.port);
        EXPECT_EQ(s.useTLS, c.useTLS);
        EXPECT_EQ(s.text, c.result.text);
    }
}

// A server needs a port and at least one address. The preference only decides when both addresses
// exist, and either one serves if it is alone. The type is compared with the end of the instance
// name, byte for byte, so "_BCUSB" does not match.
INSTANTIATE_TEST_SUITE_P(
    Table, MdnsSelect,
    ::testing::Values(
        SelectCase{"ipv4", {"10.0.0.1", "", 7575, "t", "hub._bcusb._tcp.local."}, false, true, "10.0.0.1", false},
        SelectCase{"ipv6 only", {"", "fe80::1", 7575, "", "hub._bcusb._tcp.local."}, false, true, "fe80::1", false},
        SelectCase{"both", {"10.0.0.1", "fe80::1", 7575, "", "hub._bcusb._tcp.local."}, false, true, "10.0.0.1", false},
        SelectCase{"both prefer v6",
                   {"10.0.0.1", "fe80::1", 7575, "", "hub._bcusb._tcp.local."},
                   true,
                   true,
                   "fe80::1",
                   false},
        SelectCase{"prefer v6 without v6",
                   {"10.0.0.1", "", 7575, "", "hub._bcusb._tcp.local."},
                   true,
                   true,
                   "10.0.0.1",
                   false},
        SelectCase{"no address", {"", "", 7575, "", "hub._bcusb._tcp.local."}, false, false, "", false},
        SelectCase{"no port", {"10.0.0.1", "", 0, "", "hub._bcusb._tcp.local."}, false, false, "", false},
        SelectCase{"other type", {"10.0.0.1", "", 7575, "", "hub._other._tcp.local."}, false, false, "", false},
        // The TLS type ends with the plain type's name, so the plain browser takes it too.
        SelectCase{"tls type seen by the plain browser",
                   {"10.0.0.1", "", 7575, "", "hub._ssl_bcusb._tcp.local."},
                   false,
                   true,
                   "10.0.0.1",
                   false},
        SelectCase{"case differs", {"10.0.0.1", "", 7575, "", "hub._BCUSB._tcp.local."}, false, false, "", false},
        SelectCase{
            "SSL in name", {"10.0.0.1", "", 7574, "", "My SSL hub._bcusb._tcp.local."}, false, true, "10.0.0.1", true}),
    [](const ::testing::TestParamInfo<SelectCase>& info) {
        std::string s = info.param.what;
        for (char& ch : s)
            if (!isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return s;
    });

// TLS is told by the capitals "SSL" in the instance name, not by the service type. "HubSSL" shows
// that they need not stand as a word of their own.
TEST(MdnsSelectTls, TlsTypeWithoutCapitalsIsPlain)
{
    BrowseResult r{"10.0.0.1", "", 7574, "", "hub._ssl_bcusb._tcp.local."};
    FoundServer s;
    ASSERT_TRUE(MdnsPacket::selectServer(r, MdnsPacket::queriedName("_ssl_bcusb._tcp"), false, s));
    EXPECT_FALSE(s.useTLS);
    r.instanceName = "HubSSL._ssl_bcusb._tcp.local.";
    ASSERT_TRUE(MdnsPacket::selectServer(r, MdnsPacket::queriedName("_ssl_bcusb._tcp"), false, s));
    EXPECT_TRUE(s.useTLS);
}
