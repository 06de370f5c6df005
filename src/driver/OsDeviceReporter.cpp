/*
 * Turns a kernel event text into a log line and a queued event; a text that the classifier gives
 * no report for ends there, unlogged.
 */
#include "driver/OsDeviceReporter.h"

#include "events/EventBus.h"

#include <wx/log.h>

namespace {

const char* kindOf(int eventId)
{
    switch (eventId) {
    case EVENT_OS_TTY_DEVICE_ADDED:
        return "serial device";
    case EVENT_OS_VIDEO_DEVICE_ADDED:
        return "video capture device";
    // Any id but the two above is named as sound.
    default:
        return "sound capture device";
    }
}

} // namespace

void OsDeviceReporter::handleKernelEvent(std::string_view eventText)
{
    std::optional<OsDeviceReport> r = classifier_.classify(eventText);
    if (!r)
        return;
    wxLogMessage("Kernel device monitor: %s %s, vhciPort %u", kindOf(r->eventId), r->payload.deviceName,
                 static_cast<unsigned>(r->payload.vhciPort));
    queuePayload(r->eventId, r->payload);
}
