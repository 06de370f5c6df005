/*
 * Fills the response's byte buffer with a copy of the caller's bytes.
 */
#include "events/RemoteExecResponse.h"

#include <cstring>

RemoteExecResponse::~RemoteExecResponse() = default;

void RemoteExecResponse::setData(const void* bytes, std::size_t size)
{
    // Sized before the copy; bytes must not point into data, which this overwrites.
    data.assign(size, 0);
    if (size)
        std::memcpy(data.data(), bytes, size);
}
