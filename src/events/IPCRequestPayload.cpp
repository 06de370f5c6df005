/*
 * Defines the destructor out of line; `sync` is not deleted with it.
 */
#include "events/IPCRequestPayload.h"

IPCRequestPayload::~IPCRequestPayload() = default;
