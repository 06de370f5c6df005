/*
 * Defines the virtual destructor here, so that the vtable is emitted once.
 */
#include "events/RenameServerByHostnamePortEvent.h"

RenameServerByHostnamePortEvent::~RenameServerByHostnamePortEvent() = default;
