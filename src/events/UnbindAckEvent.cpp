/*
 * Gives the payload's destructor its one out-of-line definition.
 */
#include "events/UnbindAckEvent.h"

UnbindAckEvent::~UnbindAckEvent() = default;
