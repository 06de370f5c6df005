/*
 * Holds the out-of-line destructor that ties the vtable to one object file.
 */
#include "events/QuafliedAddressTimePayload.h"

QuafliedAddressTimePayload::~QuafliedAddressTimePayload() = default;
