/*
 * Turns payloads sent by the server into texts, numbers and event fields, keeping no state between
 * calls. The bool readers report a payload that is too short with false, while the text functions
 * give an empty text instead. Both text functions cut their bytes with fieldText and differ only
 * in the conversion that follows. The configuration reader takes its later groups only when the
 * payload is long enough for them.
 */
#include "connection/ServerAnswers.h"

#include <string>
#include <wx/strconv.h>

#include "base/ByteReader.h"
#include "events/AvailableGadgetsPayload.h"
#include "events/ServerConfigChangedEvent.h"

namespace {

// The bytes of a text field: from offset, at most width bytes (all that is
// left when width is 0), up to the first zero byte.
std::string fieldText(std::span<const std::uint8_t> payload, std::size_t offset, std::size_t width)
{
    // Must come before subspan, whose behaviour is undefined for an offset beyond the end.
    if (offset >= payload.size())
        return std::string();
    std::span<const std::uint8_t> field = payload.subspan(offset);
    // The width only ever shortens the field: with 100 bytes, offset 90 and width 37, the 10 bytes
    // left are the field.
    if (width != 0 && width < field.size())
        field = field.first(width);
    ByteReader reader(field);
    std::string text;
    reader.fixedString(field.size(), text);
    return text;
}

} // namespace

wxString ServerAnswers::utf8Text(std::span<const std::uint8_t> payload, std::size_t offset, std::size_t width)
{
    const std::string text = fieldText(payload, offset, width);
    return wxString::FromUTF8(text.data(), text.size());
}

wxString ServerAnswers::localeText(std::span<const std::uint8_t> payload, std::size_t offset, std::size_t width)
{
    const std::string text = fieldText(payload, offset, width);
    return wxString(text.data(), wxConvLibc, text.size());
}

bool ServerAnswers::readI32(std::span<const std::uint8_t> payload, std::int32_t& out)
{
    ByteReader reader(payload);
    return reader.i32le(out);
}

bool ServerAnswers::readI64(std::span<const std::uint8_t> payload, std::int64_t& out)
{
    ByteReader reader(payload);
    std::uint64_t v = 0;
    if (!reader.u64le(v))
        return false;
    // The cast keeps the bit pattern, so eight 0xFF bytes become -1.
    out = static_cast<std::int64_t>(v);
    return true;
}

bool ServerAnswers::readServerNotice(std::span<const std::uint8_t> payload, wxString& text)
{
    // A payload of exactly 32 bytes passes and gives an empty text.
    if (payload.size() < kNoticeTextOffset)
        return false;
    text = localeText(payload, kNoticeTextOffset);
    return true;
}

bool ServerAnswers::readServerConfigChanged(std::span<const std::uint8_t> payload, ServerConfigChangedEvent& out)
{
    if (payload.size() < kConfigFixedBytes)
        return false;
    out.serverName = utf8Text(payload, 0, 128);
    out.interfaceName = localeText(payload, 128, 37);
    ByteReader reader(payload);
    // A payload of 165 to 186 bytes skips this group and leaves its fields in out as the caller
    // set them. The seek to 169 passes over the four bytes after the interface name, which ends at
    // 128 + 37 = 165.
    if (payload.size() >= kConfigSkyReachBytes) {
        std::uint8_t available = 0, enabled = 0;
        reader.seek(169);
        reader.u8(available);
        reader.u8(enabled);
        reader.bytes(out.skyReachId.data(), out.skyReachId.size());
        out.skyReachAvailable = available != 0;
        out.skyReachEnabled = enabled != 0;
    }
    // Carries on where the cursor stopped in the block above. That block has run whenever this one
    // does, because 192 is greater than 187.
    if (payload.size() >= kConfigPinBytes) {
        std::uint8_t authorized = 0;
        reader.bytes(out.skyReachPin.data(), out.skyReachPin.size());
        reader.u8(authorized);
        out.skyReachAuthorized = static_cast<std::int8_t>(authorized);
    }
    return reader.ok();
}

bool ServerAnswers::readAvailableGadgets(std::span<const std::uint8_t> payload, AvailableGadgetsPayload& out)
{
    ByteReader reader(payload);
    std::uint32_t count = 0;
    if (!reader.u32le(count))
        return false;
    // 64-bit product: a count near 2^32 cannot wrap to a small size.
    const std::uint64_t need = std::uint64_t{count} * AvailableGadgetsPayload::RECORD_SIZE;
    // Extra bytes after the records are accepted, and a count of 0 needs none. Too few bytes are
    // refused before setRecords is called.
    if (need > reader.remaining())
        return false;
    return out.setRecords(reader.rest(), count);
}
