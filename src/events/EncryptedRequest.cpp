/*
 * Copies the caller's bytes into the request's own buffer, replacing the earlier content.
 */
#include "events/EncryptedRequest.h"

#include <cstring>

EncryptedRequest::~EncryptedRequest() = default;

void EncryptedRequest::setData(const void* bytes, std::size_t size)
{
    data.assign(size, 0);
    // With size 0 memcpy is not called, so bytes may be null then.
    if (size)
        std::memcpy(data.data(), bytes, size);
}
