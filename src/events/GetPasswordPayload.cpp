/*
 * Defines the destructor out of line; it leaves the asker's four pointed-to objects alone.
 */
#include "events/GetPasswordPayload.h"

GetPasswordPayload::~GetPasswordPayload() = default;
