/*
 * Routes wxWidgets assertion failures to the one live capture through a file-wide pointer, since
 * the installed handler is a static function with no object to hand.
 */
#include "support/AssertCapture.h"

namespace {

AssertCapture* active = nullptr;

} // namespace

AssertCapture::AssertCapture() : previous_(wxSetAssertHandler(&AssertCapture::onAssert))
{
    active = this;
}

AssertCapture::~AssertCapture()
{
    active = nullptr;
    wxSetAssertHandler(previous_);
}

void AssertCapture::onAssert(const wxString&, int, const wxString&, const wxString&, const wxString& msg)
{
    if (!active)
        return;
    ++active->count_;
    active->lastMessage_ = msg;
}
