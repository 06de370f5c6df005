/*
 * Translates server bind results into the event's own codes.
 */
#include "events/BindAckEvent.h"

BindAckEvent::~BindAckEvent() = default;

std::int32_t BindAckEvent::resultFromServerResult(std::int32_t serverResult)
{
    switch (serverResult) {
    case 1:
        return RESULT_BOUND;
    case -1:
        return RESULT_ERROR;
    case -7:
        return RESULT_PASSWORD_REQUIRED;
    case -8:
        return RESULT_WRONG_PASSWORD;
    case -9:
        return RESULT_IN_USE;
    // SERVER_RESULT_DEFER would land here too and read as not authorized, so it has to be handled
    // before this call.
    default:
        return RESULT_NOT_AUTHORIZED;
    }
}
