/*
 * Defines the destructor out of line, the class's only virtual override.
 */
#include "events/LookupStateControlEvent.h"

LookupStateControlEvent::~LookupStateControlEvent() = default;
