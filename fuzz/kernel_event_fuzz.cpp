// Feeds arbitrary datagrams to the kernel event classification, with
// arbitrary status file text behind it. Input: the status text, a 0xff
// byte, then the datagram; without a 0xff byte the whole input is the
// datagram and the status holds one used port. A report must be one of the
// three kinds, for an "add@" event under "vhci_hcd.", on a port the status
// lists for the event's bus id.
#include "driver/KernelEventClassifier.h"
#include "driver/VhciStatusTable.h"
#include "events/EventIds.h"
#include "support/KernelStandIn.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

// Every status file holds the text the input gives.
class FuzzKernel : public KernelStandIn {
public:
    std::string status;
    VhciFileResult readStatus(VhciLayout, unsigned, std::string& text) override
    {
        text = status;
        return VhciFileResult::success();
    }
    VhciFileResult readControllerStatus(std::string_view, std::string& text) override
    {
        text = status;
        return VhciFileResult::success();
    }
};

class AnsweringProbe : public VideoDeviceProbe {
public:
    bool probeCapture(const std::string& path, std::string& card, std::string& busInfo) override
    {
        check(path.rfind("/dev/", 0) == 0);
        card = "card";
        busInfo = "bus";
        return path.size() % 2 == 0;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static FuzzKernel kernel;
    static AnsweringProbe probe;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::size_t mark = input.find('\xff');
    std::string_view datagram = input;
    kernel.status = "hub port sta spd dev      sockfd local_busid\nhs  0003 006 002 00010002 000005 1-1\n";
    if (mark != std::string_view::npos) {
        kernel.status = std::string(input.substr(0, mark));
        datagram = input.substr(mark + 1);
    }
    std::string text;
    if (!KernelEventClassifier::eventText(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(datagram.data()), datagram.size()),
            text))
        return 0;
    check(text.size() < datagram.size() && text.find('\0') == std::string::npos);
    KernelEventClassifier classifier(kernel, probe);
    std::optional<OsDeviceReport> r = classifier.classify(text);
    std::uint8_t port = KernelEventClassifier::getVhciPortForDevice(kernel, text);
    if (port != 0) {
        bool listed = false;
        VhciStatusTable table = VhciStatusTable::parse(kernel.status, VhciLayout::Multiple);
        for (const VhciPortStatus& p : table.ports())
            listed = listed || (p.port + 1 == port && text.find(p.localBusId) != std::string::npos);
        check(listed);
    }
    if (!r)
        return 0;
    check(r->eventId == EVENT_OS_TTY_DEVICE_ADDED || r->eventId == EVENT_OS_VIDEO_DEVICE_ADDED ||
          r->eventId == EVENT_OS_AUDIO_CAPTURE_DEVICE_ADDED);
    check(text.rfind("add@", 0) == 0 && text.find("vhci_hcd.") != std::string::npos);
    check(!r->payload.deviceName.empty() && r->payload.vhciPort == port);
    return 0;
}
