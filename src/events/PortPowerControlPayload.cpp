/*
 * Defines the destructor out of line so the vtable is emitted once.
 */
#include "events/PortPowerControlPayload.h"

PortPowerControlPayload::~PortPowerControlPayload() = default;
