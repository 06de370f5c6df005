#include "events/PayloadFactory.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <tinyxml2.h>
#include <wx/event.h>
#include <wx/log.h>

#include "events/AddressConnIdStringPayload.h"
#include "events/EventBus.h"
#include "events/EventIds.h"
#include "events/HostPortPayload.h"
#include "events/IgnoreDevicePayload.h"
#include "events/PayloadXml.h"
#include "events/QualifiedAddressPayload.h"
#include "events/RenameServerPayload.h"
#include "events/ReversePayload.h"
#include "events/SetDeviceNicknamePayload.h"
#include "events/StringPayload.h"
#include "events/ToggleAutoUsePayload.h"

namespace {

template <class T> void attachPayload(wxThreadEvent& event, const wxString& text)
{
    T payload;
    // The text already parsed with an element, so this cannot fail.
    payload.deserialize(text);
    event.SetPayload(payload);
}

using Attach = void (*)(wxThreadEvent&, const wxString&);

struct FactoryEntry {
    const char* elementName;
    Attach attach;
};

// The classes "EVT" can rebuild, by element name.
constexpr FactoryEntry kFactory[] = {
    {"QualifiedAddressPayload", attachPayload<QualifiedAddressPayload>},
    {"StringPayload", attachPayload<StringPayload>},
    {"IgnoreDevicePayload", attachPayload<IgnoreDevicePayload>},
    {"AddressConnIdStringPayload", attachPayload<AddressConnIdStringPayload>},
    {"SetDeviceNicknamePayload", attachPayload<SetDeviceNicknamePayload>},
    {"ToggleAutoUsePayload", attachPayload<ToggleAutoUsePayload>},
    {"RenameServerPayload", attachPayload<RenameServerPayload>},
    {"HostPortPayload", attachPayload<HostPortPayload>},
    {"ReversePayload", attachPayload<ReversePayload>},
};

bool isStopSequenceId(std::int32_t id)
{
    return id == EVENT_STOP_CONNECTION_MANAGER || id == EVENT_CONNECTIONS_CLOSED ||
           id == EVENT_CONNECTION_MANAGER_STOPPED;
}

} // namespace

wxString buildSerializedEvent(const wxString& text, wxThreadEvent*& event)
{
    event = nullptr;
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    const tinyxml2::XMLElement* el = PayloadXml::parse(text, doc);
    if (!el)
        return EVT_ANSWER_XML_FAILED;

    // The id is checked as the 32-bit value the event will carry, so that a
    // text such as "4294967328" cannot reach the stop sequence either.
    const std::int32_t id = PayloadXml::signedNumber(*el, "eventId");
    if (isStopSequenceId(id)) {
        // Out of the stop sequence's order these would delete components whose
        // threads still run.
        wxLogWarning("EVT request for event %d refused: it belongs to the stop sequence", id);
        return EVT_ANSWER_REFUSED;
    }

    auto built = std::make_unique<wxThreadEvent>(wxEVT_THREAD, id);
    const char* name = el->Name();
    for (const FactoryEntry& entry : kFactory) {
        if (std::strcmp(name, entry.elementName) == 0) {
            entry.attach(*built, text);
            break;
        }
    }
    event = built.release();
    return EVT_ANSWER_OK;
}

wxString postSerializedEvent(const wxString& text)
{
    wxThreadEvent* event = nullptr;
    const wxString answer = buildSerializedEvent(text, event);
    if (event)
        queueThreadEvent(event);
    return answer;
}
