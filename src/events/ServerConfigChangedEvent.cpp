/*
 * Defines the virtual destructor out of line, giving the vtable one home.
 */
#include "events/ServerConfigChangedEvent.h"

ServerConfigChangedEvent::~ServerConfigChangedEvent() = default;
