/*
 * Keeps the virtual destructor, and so the vtable, in one object file.
 */
#include "events/SetDebugLevelPayload.h"

SetDebugLevelPayload::~SetDebugLevelPayload() = default;
