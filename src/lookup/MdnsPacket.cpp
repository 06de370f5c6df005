/*
 * Builds the browser's question and condenses an answer datagram into one server. parseAnswer()
 * skips the questions, then walks the three record sections with one running position;
 * readSection() finds the bounds of each record and applyRecord() copies the known types into the
 * shared BrowseResult. selectServer() then decides whether these fields together describe a usable
 * server. Record owner names are skipped, not compared, so a datagram's records are taken together
 * as one server, which is why the result has to be cleared between datagrams.
 */
#include "lookup/MdnsPacket.h"

#include "base/ByteReader.h"
#include "base/ByteWriter.h"

#include <algorithm>
#include <arpa/inet.h>

namespace {

constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kRecordFixedSize = 10;
constexpr std::size_t kMaxLabelLength = 63;

// Received texts end at their first zero byte and are cut to their field.
std::string fieldText(std::span<const std::uint8_t> bytes, std::size_t max)
{
    auto zero = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
    std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(zero - bytes.begin()), max);
    return std::string(reinterpret_cast<const char*>(bytes.data()), n);
}

std::string fieldText(const std::string& s, std::size_t max)
{
    return fieldText(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()), max);
}

std::string addressText(int family, const std::uint8_t* bytes)
{
    char buf[INET6_ADDRSTRLEN] = {};
    if (!inet_ntop(family, bytes, buf, sizeof buf))
        return std::string();
    return std::string(buf);
}

} // namespace

std::string MdnsPacket::queriedName(std::string_view serviceType)
{
    return std::string(serviceType) + ".local.";
}

bool MdnsPacket::buildQuery(std::string_view serviceType, std::uint16_t qclass, std::vector<std::uint8_t>& out)
{
    const std::string name = queriedName(serviceType);
    ByteWriter encoded(kNameBufferSize);
    std::size_t start = 0;
    // Every part between dots becomes a label; the final dot makes no empty label.
    while (start < name.size()) {
        // The appended ".local." ends in a dot, so find() always succeeds and len never comes from
        // npos.
        std::size_t dot = name.find('.', start);
        std::size_t len = dot - start;
        if (len == 0 || len > kMaxLabelLength)
            return false;
        // For "_http._tcp" this writes 5 "_http", 4 "_tcp", 5 "local"; with the closing zero that
        // is 6 + 5 + 6 + 1 = 18 bytes.
        encoded.u8(static_cast<std::uint8_t>(len)).bytes(name.data() + start, len);
        start = dot + 1;
    }
    encoded.u8(0);
    // The name is formed in a fixed buffer; a type that does not fit is refused
    // instead of being written past it.
    if (encoded.size() > kNameBufferSize)
        return false;

    ByteWriter w(kHeaderSize + encoded.size() + 4);
    w.u16be(0).u16be(0).u16be(1).u16be(0).u16be(0).u16be(0);
    w.bytes(encoded.data().data(), encoded.size());
    w.u16be(kTypePTR).u16be(qclass);
    out = w.take();
    return true;
}

bool MdnsPacket::readName(std::span<const std::uint8_t> datagram, std::size_t offset, std::string* expanded,
                          std::size_t& end)
{
    ByteReader r(datagram);
    if (!r.seek(offset))
        return false;
    std::string name;
    std::size_t nameEnd = 0;
    bool jumped = false;
    // The part of the name being read starts here; a pointer must lead before
    // it, so every hop goes strictly backwards and no loop can form.
    std::size_t partStart = offset;
    int pointers = 0;
    int labels = 0;
    for (;;) {
        std::uint8_t len = 0;
        if (!r.u8(len))
            return false;
        if (len == 0)
            break;
        if ((len & 0xC0) == 0xC0) {
            std::uint8_t low = 0;
            if (!r.u8(low))
                return false;
            // Six bits of the first byte and the whole second form an offset from the datagram's
            // start: C0 0C gives 12.
            std::size_t target = (static_cast<std::size_t>(len & 0x3F) << 8) | low;
            if (++pointers > kMaxPointers || target >= partStart)
                return false;
            // Only the first pointer fixes where the name ends in place: a name that is just C0 0C
            // at offset 40 ends at 42, wherever its labels lie.
            if (!jumped) {
                nameEnd = r.position();
                jumped = true;
            }
            r.seek(target);
            partStart = target;
            continue;
        }
        if (++labels > kMaxLabels)
            return false;
        std::span<const std::uint8_t> label;
        if (!r.view(len, label))
            return false;
        if (expanded) {
            name.append(reinterpret_cast<const char*>(label.data()), label.size());
            name += '.';
        }
    }
    end = jumped ? nameEnd : r.position();
    if (expanded)
        *expanded = std::move(name);
    return true;
}

void MdnsPacket::parseAnswer(std::span<const std::uint8_t> datagram, BrowseResult& result)
{
    ByteReader r(datagram);
    std::uint16_t id = 0, flags = 0, questions = 0, answers = 0, authorities = 0, additionals = 0;
    if (!(r.u16be(id) && r.u16be(flags) && r.u16be(questions) && r.u16be(answers) && r.u16be(authorities) &&
          r.u16be(additionals)))
        return;
    std::size_t pos = kHeaderSize;
    for (std::uint16_t i = 0; i < questions; ++i) {
        std::size_t end = 0;
        // Four bytes of type and class follow the name; a question cut short ends the parse, as
        // the start of the records is then unknown.
        if (!readName(datagram, pos, nullptr, end) || datagram.size() - end < 4)
            return;
        pos = end + 4;
    }
    // A later section is read only when every record of the earlier one was.
    if (readSection(datagram, pos, answers, result) && readSection(datagram, pos, authorities, result))
        readSection(datagram, pos, additionals, result);
}

bool MdnsPacket::readSection(std::span<const std::uint8_t> datagram, std::size_t& pos, std::uint16_t count,
                             BrowseResult& result)
{
    for (std::uint16_t i = 0; i < count; ++i) {
        std::size_t end = 0;
        // An owner name that cannot be skipped leaves the position where it was.
        if (readName(datagram, pos, nullptr, end))
            pos = end;
        ByteReader r(datagram);
        // Checking for the ten fixed bytes at once means that the four reads below cannot run
        // short.
        if (!r.seek(pos) || r.remaining() < kRecordFixedSize)
            return false;
        std::uint16_t type = 0, rclass = 0, length = 0;
        std::uint32_t ttl = 0;
        r.u16be(type);
        r.u16be(rclass);
        r.u32be(ttl);
        r.u16be(length);
        // Data reaching past the datagram ends the whole parse, but what earlier records gave
        // stays in the result.
        if (length > r.remaining()) {
            pos = datagram.size();
            return false;
        }
        std::size_t dataOffset = r.position();
        // The next record's place follows from the length alone, so a bad name inside this
        // record's data does not disturb the walk.
        pos = dataOffset + length;
        applyRecord(datagram, dataOffset, type, length, result);
    }
    return true;
}

void MdnsPacket::applyRecord(std::span<const std::uint8_t> datagram, std::size_t dataOffset, std::uint16_t type,
                             std::uint16_t length, BrowseResult& result)
{
    std::span<const std::uint8_t> data = datagram.subspan(dataOffset, length);
    switch (type) {
    case kTypeA:
        // An address of the wrong length is ignored and leaves an earlier one in place.
        if (length == 4)
            result.ipv4Address = addressText(AF_INET, data.data());
        break;
    case kTypeAAAA:
        if (length == 16)
            result.ipv6Address = addressText(AF_INET6, data.data());
        break;
    case kTypePTR:
        if (length >= 2) {
            std::string name;
            std::size_t end = 0;
            // The whole datagram is passed, not just data, because compression pointers count from
            // the datagram's start. An unreadable target clears the name, so the name from an
            // earlier PTR record does not survive it.
            if (!readName(datagram, dataOffset, &name, end))
                name.clear();
            result.instanceName = fieldText(name, BrowseResult::kInstanceNameMax);
        }
        break;
    case kTypeSRV:
        // Priority and weight fill bytes 0 to 3 and the port follows, high byte first: 1D 96 gives
        // 7574. The host name after it is not read; the address comes from the A and AAAA records.
        if (length >= 8)
            result.port = static_cast<std::uint16_t>((data[4] << 8) | data[5]);
        break;
    case kTypeTXT:
        if (length == 0) {
            result.text.clear();
        } else {
            // The character-string never reaches beyond the record's data.
            std::size_t n = std::min<std::size_t>(data[0], length - 1u);
            result.text = fieldText(data.subspan(1, n), BrowseResult::kTextMax);
        }
        break;
    default:
        break;
    }
}

bool MdnsPacket::selectServer(const BrowseResult& result, std::string_view queriedName, bool preferIPv6,
                              FoundServer& out)
{
    std::string host;
    // An IPv6 address is used without the preference when it is the only one; with neither, host
    // stays empty and the result is refused below.
    if (result.ipv4Address.empty())
        host = result.ipv6Address;
    else if (preferIPv6 && !result.ipv6Address.empty())
        host = result.ipv6Address;
    else
        host = result.ipv4Address;
    const std::string& instance = result.instanceName;
    // The size test comes first because the subtraction would wrap for a shorter name. The match
    // is exact in case: "Den._http._tcp.local." ends with "_http._tcp.local.".
    bool ofType = instance.size() >= queriedName.size() &&
                  instance.compare(instance.size() - queriedName.size(), queriedName.size(), queriedName) == 0;
    if (host.empty() || result.port == 0 || !ofType)
        return false;
    out.host = std::move(host);
    out.port = result.port;
    // Only the capital letters count: the TLS service type's own "ssl" does not.
    out.useTLS = instance.find("SSL") != std::string::npos;
    out.text = result.text;
    return true;
}
