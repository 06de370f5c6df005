/*
 * Anchors the base class's vtable; the derived payloads supply the XML methods.
 */
#include "events/SerializablePayload.h"

SerializablePayload::~SerializablePayload() = default;
