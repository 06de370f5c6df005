#pragma once
// Readers of the server's notices and answers (everything but device
// records and device answers for the bridge). Each reads one payload, never
// past its real length, and fills the event's fields; false when the payload
// is too short for a field that is always present (the caller logs and drops
// the message). A text ends at its first zero byte, at the end of its field or
// at the end of the payload, whichever comes first.
// Stateless; any thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <wx/string.h>

class AvailableGadgetsPayload;
class ServerConfigChangedEvent;

class ServerAnswers {
public:
    static constexpr std::size_t kNoticeTextOffset = 32;
    // Server name and interface name: always present.
    static constexpr std::size_t kConfigFixedBytes = 165;
    static constexpr std::size_t kConfigSkyReachBytes = 187;
    static constexpr std::size_t kConfigPinBytes = 192;

    // Texts from offset within at most width bytes (the rest of the payload
    // when width is 0); empty when the payload ends before offset.
    static wxString utf8Text(std::span<const std::uint8_t> payload, std::size_t offset = 0, std::size_t width = 0);
    // The same in the locale's encoding.
    static wxString localeText(std::span<const std::uint8_t> payload, std::size_t offset = 0, std::size_t width = 0);

    // Signed 32-bit number at offset 0 (bind, unbind and port-power results,
    // MSG_DEVICE_TIME).
    static bool readI32(std::span<const std::uint8_t> payload, std::int32_t& out);
    // Signed 64-bit number at offset 0 (MSG_DEVICE_TIMES).
    static bool readI64(std::span<const std::uint8_t> payload, std::int64_t& out);
    // MSG_SERVER_NOTICE: the text after the 32 bytes that are not read.
    static bool readServerNotice(std::span<const std::uint8_t> payload, wxString& text);
    // MSG_SERVER_CONFIG_CHANGED: name and interface always, the rendezvous
    // fields when the payload reaches them. connectionId is not touched.
    static bool readServerConfigChanged(std::span<const std::uint8_t> payload, ServerConfigChangedEvent& out);
    // MSG_AVAILABLE_GADGETS: the count and a copy of the count's records;
    // false when the payload carries fewer records than the count says.
    static bool readAvailableGadgets(std::span<const std::uint8_t> payload, AvailableGadgetsPayload& out);
};
