/*
 * Defines the destructor out of line; only the text needs releasing.
 */
#include "events/MessageBoxEvent.h"

MessageBoxEvent::~MessageBoxEvent() = default;
