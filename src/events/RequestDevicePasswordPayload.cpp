/*
 * Anchors the vtable by defining the virtual destructor out of line.
 */
#include "events/RequestDevicePasswordPayload.h"

RequestDevicePasswordPayload::~RequestDevicePasswordPayload() = default;
