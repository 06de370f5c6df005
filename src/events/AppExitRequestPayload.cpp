/*
 * Defines the defaulted destructor out of line; it has no release work of its own.
 */
#include "events/AppExitRequestPayload.h"

AppExitRequestPayload::~AppExitRequestPayload() = default;
