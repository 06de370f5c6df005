#include "driver/KernelEventClassifier.h"

#include "base/ByteReader.h"
#include "driver/VhciStatusTable.h"
#include "events/EventIds.h"

// GCC 12 reports a use of an uninitialised member deep inside the
// library's regex compiler when optimising; it is the library's own code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <vector>

namespace {

constexpr std::string_view kControllerPrefix = "vhci_hcd.";
// The controller's status line for a bus id that no device has: free ports
// list "0-0", so that text never names a device.
constexpr std::string_view kNoDeviceBusId = "0-0";
// The port goes out as 8 bits counted from 1; a higher port has no such
// number, and wrapping it would name another port.
constexpr int kHighestReportablePort = 254;
constexpr std::size_t kMaxInstanceDigits = 3;

bool contains(std::string_view text, std::string_view part)
{
    return text.find(part) != std::string_view::npos;
}

std::string_view afterLastSlash(std::string_view text)
{
    std::size_t slash = text.rfind('/');
    return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

wxString fromLibc(std::string_view text)
{
    return wxString(text.data(), wxConvLibc, text.size());
}

std::vector<std::string_view> splitKeepingEmpty(std::string_view text, char separator)
{
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

// "vhci_hcd.N" gives N; false for any other name.
bool controllerInstance(std::string_view name, unsigned& instance)
{
    if (name.substr(0, kControllerPrefix.size()) != kControllerPrefix)
        return false;
    std::string_view digits = name.substr(kControllerPrefix.size());
    if (digits.empty() || digits.size() > kMaxInstanceDigits)
        return false;
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    instance = value;
    return true;
}

// Only the first controller has status files; the ports of controller N
// are listed in its "status.N" (kernel 4.13 and later), so the other
// controllers' own directories hold no status to read.
VhciFileResult readStatusOf(VhciKernel& kernel, std::string_view controller, std::string& text)
{
    unsigned instance = 0;
    if (controllerInstance(controller, instance) && instance > 0)
        return kernel.readStatus(VhciLayout::Multiple, instance, text);
    return kernel.readControllerStatus(controller, text);
}

bool isSoundCaptureNode(std::string_view eventText)
{
    static const std::regex pattern(".*/sound/card./pcm.*c", std::regex::ECMAScript);
    return std::regex_match(eventText.begin(), eventText.end(), pattern);
}

} // namespace

std::optional<OsDeviceReport> KernelEventClassifier::classify(std::string_view eventText) const
{
    // The event text goes through the C library's multibyte conversion; a
    // text it cannot convert is no event of ours.
    if (fromLibc(eventText).empty())
        return std::nullopt;
    if (eventText.substr(0, 4) != "add@" || !contains(eventText, kControllerPrefix))
        return std::nullopt;
    if (contains(eventText, "video4linux"))
        return videoReport(eventText);
    if (contains(eventText, "ttyACM"))
        return report(EVENT_OS_TTY_DEVICE_ADDED, "/dev/" + fromLibc(afterLastSlash(eventText)), eventText);
    if (isSoundCaptureNode(eventText))
        return report(EVENT_OS_AUDIO_CAPTURE_DEVICE_ADDED, fromLibc(eventText), eventText);
    return std::nullopt;
}

std::optional<OsDeviceReport> KernelEventClassifier::videoReport(std::string_view eventText) const
{
    std::string path = "/dev/" + std::string(afterLastSlash(eventText));
    std::string card;
    std::string busInfo;
    if (!video_.probeCapture(path, card, busInfo))
        return std::nullopt;
    wxString name = fromLibc(path) + " " + fromLibc(card) + " " + fromLibc(busInfo);
    return report(EVENT_OS_VIDEO_DEVICE_ADDED, name, eventText);
}

OsDeviceReport KernelEventClassifier::report(int eventId, const wxString& deviceName, std::string_view eventText) const
{
    OsDeviceReport r;
    r.eventId = eventId;
    r.payload.deviceName = deviceName;
    r.payload.vhciPort = getVhciPortForDevice(kernel_, eventText);
    return r;
}

std::uint8_t KernelEventClassifier::getVhciPortForDevice(VhciKernel& kernel, std::string_view eventText)
{
    std::vector<std::string_view> pieces = splitKeepingEmpty(eventText, '/');
    if (pieces.size() < 6)
        return 0;
    std::string_view controller = pieces[3];
    std::string_view busId = pieces[5];
    if (busId == kNoDeviceBusId)
        return 0;
    std::string text;
    if (!readStatusOf(kernel, controller, text).ok())
        return 0;
    // The bus id must be the whole last column: "1-1" is not "1-11" or "11-1".
    int port = VhciStatusTable::parse(text, VhciLayout::Multiple).portOfBusId(busId);
    if (port < 0 || port > kHighestReportablePort)
        return 0;
    return static_cast<std::uint8_t>(port + 1);
}

bool KernelEventClassifier::eventText(std::span<const std::uint8_t> datagram, std::string& text)
{
    ByteReader reader(datagram);
    return reader.cString(text);
}
