// Feeds arbitrary text to the "EVT" factory and to every serialisable
// payload's reader; whatever a reader accepts must be written again in a form
// that reads back.
#include <cstdint>
#include <cstdlib>
#include <wx/event.h>
#include <wx/log.h>

#include "events/PayloadFactory.h"
#include "events/Payloads.h"

namespace {

template <class T> void check(const wxString& text)
{
    T payload;
    if (!payload.deserialize(text))
        return;
    T again;
    if (!again.deserialize(payload.serialize(1)))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool quiet = [] { return wxLog::EnableLogging(false); }();
    (void)quiet;
    const wxString text = wxString::FromUTF8(reinterpret_cast<const char*>(data), size);

    wxThreadEvent* event = nullptr;
    const wxString answer = buildSerializedEvent(text, event);
    if ((answer == EVT_ANSWER_OK) != (event != nullptr))
        std::abort();
    delete event;

    check<HostPortPayload>(text);
    check<StringPayload>(text);
    check<QualifiedAddressPayload>(text);
    check<AddressConnIdStringPayload>(text);
    check<ReversePayload>(text);
    check<ToggleAutoUsePayload>(text);
    check<IgnoreDevicePayload>(text);
    check<RenameServerPayload>(text);
    check<SetDeviceNicknamePayload>(text);
    check<ToggleSkyReachPayload>(text);
    check<SendToGadgetPayload>(text);
    return 0;
}
