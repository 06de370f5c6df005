/*
 * Defines the destructor out of line; strings and arrays clean up after themselves.
 */
#include "events/ConnectionEvent.h"

ConnectionEvent::~ConnectionEvent() = default;
