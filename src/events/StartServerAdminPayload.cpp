/*
 * Replaces the payload's byte buffer with a copy of the caller's bytes.
 */
#include "events/StartServerAdminPayload.h"

#include <cstring>

StartServerAdminPayload::~StartServerAdminPayload() = default;

void StartServerAdminPayload::setData(const void* bytes, std::size_t size)
{
    data.assign(size, 0);
    // With size 0 data is left empty and bytes is not read, so it may be null.
    if (size)
        std::memcpy(data.data(), bytes, size);
}
