/*
 * Defines the destructor out of line; the container id is stored inline.
 */
#include "events/OsDeviceBoundEventPayload.h"

OsDeviceBoundEventPayload::~OsDeviceBoundEventPayload() = default;
