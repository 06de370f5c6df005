#include "app/ConsoleController.h"

#include "events/EventIds.h"
#include "events/MessageBoxEvent.h"
#include "events/PayloadAccess.h"

#include <wx/app.h>
#include <wx/log.h>

ConsoleController::ConsoleController()
{
    if (wxTheApp) {
        wxTheApp->Bind(wxEVT_THREAD, &ConsoleController::handleDisplaySingleMessageBox, this,
                       EVENT_DISPLAY_SINGLE_MESSAGE_BOX);
        wxTheApp->Bind(wxEVT_THREAD, &ConsoleController::handleDisplayCoalescableMessageBox, this,
                       EVENT_DISPLAY_COALESCABLE_MESSAGE_BOX);
        bound_ = true;
    }
}

ConsoleController::~ConsoleController()
{
    unbindEvents();
}

void ConsoleController::onStartupComplete() {}

void ConsoleController::unbindEvents()
{
    if (!bound_ || !wxTheApp)
        return;
    wxTheApp->Unbind(wxEVT_THREAD, &ConsoleController::handleDisplaySingleMessageBox, this,
                     EVENT_DISPLAY_SINGLE_MESSAGE_BOX);
    wxTheApp->Unbind(wxEVT_THREAD, &ConsoleController::handleDisplayCoalescableMessageBox, this,
                     EVENT_DISPLAY_COALESCABLE_MESSAGE_BOX);
    bound_ = false;
}

void ConsoleController::handleDisplaySingleMessageBox(wxThreadEvent& event)
{
    logMessageBox(event);
}

void ConsoleController::handleDisplayCoalescableMessageBox(wxThreadEvent& event)
{
    logMessageBox(event);
}

void ConsoleController::logMessageBox(wxThreadEvent& event)
{
    MessageBoxEvent box;
    if (!readPayload(event, box))
        return;
    // The text is data, never a format.
    wxLogMessage("%s", box.message);
}
