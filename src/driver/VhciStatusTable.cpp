/*
 * Turns status file text into port records and answers searches over them. parse skips the heading
 * line, splits each further line into columns and hands them to the line parser of the layout;
 * lines that fail are dropped. The searches then go through the records in file order, so the
 * first match wins.
 */
#include "driver/VhciStatusTable.h"

namespace {

// The largest value is 999999999; a tenth digit could pass 4294967295. Leading zeros count as
// digits too.
constexpr std::size_t kMaxDigits = 9; // keeps every column value inside 32 bits

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

std::vector<std::string_view> tokens(std::string_view line)
{
    // The pieces are views into the caller's text, so they must not outlive it; runs of blanks
    // give no empty pieces.
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isBlank(line[i]))
            ++i;
        std::size_t start = i;
        while (i < line.size() && !isBlank(line[i]))
            ++i;
        if (i > start)
            out.push_back(line.substr(start, i - start));
    }
    return out;
}

bool decimal(std::string_view t, unsigned& value)
{
    if (t.empty() || t.size() > kMaxDigits)
        return false;
    unsigned v = 0;
    for (char c : t) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    value = v;
    return true;
}

bool hex32(std::string_view t, std::uint32_t& value)
{
    // Eight hex digits fill exactly 32 bits, so the shifts below lose nothing: "00010004" gives
    // 0x10004.
    if (t.empty() || t.size() > 8)
        return false;
    std::uint32_t v = 0;
    for (char c : t) {
        unsigned d;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            d = static_cast<unsigned>(c - 'A' + 10);
        else
            return false;
        v = (v << 4) | d;
    }
    value = v;
    return true;
}

bool parseHub(std::string_view t, VhciHub& hub)
{
    if (t == "hs")
        hub = VhciHub::High;
    else if (t == "ss")
        hub = VhciHub::Super;
    else
        return false;
    return true;
}

// "hs  0003 006 003 00010004 000017 3-4"
bool parseMultipleLine(const std::vector<std::string_view>& t, VhciPortStatus& p)
{
    // The size test comes first because the later tests index t. A failure may leave p half
    // filled, which is harmless as parse then discards it.
    if (t.size() < 3 || !parseHub(t[0], p.hub) || !decimal(t[1], p.port) || !decimal(t[2], p.status))
        return false;
    if (t.size() >= 7) {
        unsigned speed = 0;
        unsigned fd = 0;
        std::uint32_t devid = 0;
        // Read into locals so that the three values are taken together or not at all. If one is
        // malformed, the line still counts, since hub, port and state are enough to find a free
        // port.
        if (decimal(t[3], speed) && hex32(t[4], devid) && decimal(t[5], fd)) {
            p.speed = speed;
            p.deviceId = devid;
            p.socketFd = fd;
        }
        p.localBusId = std::string(t[6]);
    }
    return true;
}

// "000 004 000 000 000 0000000000000000 0-0"; the columns after the state
// differ between free and used ports, so only the bus id is taken from them.
bool parseSingleLine(const std::vector<std::string_view>& t, VhciPortStatus& p)
{
    if (t.size() < 2 || !decimal(t[0], p.port) || !decimal(t[1], p.status))
        return false;
    p.hub = VhciHub::None;
    // With only two columns the last one is the state, which must not be taken for a bus id.
    if (t.size() > 2)
        p.localBusId = std::string(t.back());
    return true;
}

} // namespace

VhciStatusTable VhciStatusTable::parse(std::string_view text, VhciLayout layout)
{
    VhciStatusTable table;
    std::size_t pos = text.find('\n');
    if (pos == std::string_view::npos)
        return table; // only the column heads, or nothing
    ++pos;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        // A last line without a line end is parsed as well; pos then becomes text.size() + 1,
        // which ends the loop.
        if (end == std::string_view::npos)
            end = text.size();
        std::vector<std::string_view> t = tokens(text.substr(pos, end - pos));
        VhciPortStatus p;
        bool ok = layout == VhciLayout::Multiple ? parseMultipleLine(t, p) : parseSingleLine(t, p);
        // Blank lines give no columns and so fail here like other short lines.
        if (ok)
            table.ports_.push_back(std::move(p));
        pos = end + 1;
    }
    return table;
}

int VhciStatusTable::freePort(VhciHub wanted) const
{
    for (const VhciPortStatus& p : ports_) {
        if (p.status != kPortFree)
            continue;
        // A record without a hub fits any wanted hub, which is why the single layout can be
        // searched with VhciHub::None.
        if (p.hub == VhciHub::None || p.hub == wanted)
            return static_cast<int>(p.port);
    }
    return -1;
}

int VhciStatusTable::portOfBusId(std::string_view busId) const
{
    // Records from short lines have an empty bus id, so an empty search text would match one of
    // them.
    if (busId.empty())
        return -1;
    for (const VhciPortStatus& p : ports_) {
        if (p.localBusId == busId)
            return static_cast<int>(p.port);
    }
    return -1;
}

VhciHub VhciStatusTable::hubForSpeed(std::uint32_t attachSpeed)
{
    // 5 is the value VhciKernel::attachSpeedFor gives for SuperSpeed; every other speed goes to
    // the "hs" hub.
    return attachSpeed == 5 ? VhciHub::Super : VhciHub::High;
}
