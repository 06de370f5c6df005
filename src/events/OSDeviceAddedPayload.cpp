/*
 * Defines the destructor out of line; only the name needs releasing.
 */
#include "events/OSDeviceAddedPayload.h"

OSDeviceAddedPayload::~OSDeviceAddedPayload() = default;
