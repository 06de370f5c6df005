/*
 * Gives the class's virtual destructor, and with it the vtable, one home.
 */
#include "events/PortPowerControlAckPayload.h"

PortPowerControlAckPayload::~PortPowerControlAckPayload() = default;
