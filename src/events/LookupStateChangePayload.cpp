/*
 * Defines the destructor out of line; neither raw pointer is deleted.
 */
#include "events/LookupStateChangePayload.h"

LookupStateChangePayload::~LookupStateChangePayload() = default;
