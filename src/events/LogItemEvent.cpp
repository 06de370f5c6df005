/*
 * Defines the destructor out of line; the members clean up after themselves.
 */
#include "events/LogItemEvent.h"

LogItemEvent::~LogItemEvent() = default;
