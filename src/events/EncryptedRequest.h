#pragma once
// An encrypted request for a server (ids 66, 70).
// A value class copied into a thread event and out again by each handler; it
// owns its byte buffer and every copy has its own (copies never share bytes).
// Any thread may build one, each thread works on its own copy.

#include <cstddef>
#include <cstdint>
#include <vector>
#include <wx/object.h>
#include <wx/string.h>

class EncryptedRequest : public wxObject {
public:
    EncryptedRequest() = default;
    EncryptedRequest(const void* bytes, std::size_t size) { setData(bytes, size); }
    EncryptedRequest(const EncryptedRequest&) = default;
    EncryptedRequest& operator=(const EncryptedRequest&) = default;
    ~EncryptedRequest() override;

    // Replaces the buffer with a copy of size bytes (none when size is 0).
    void setData(const void* bytes, std::size_t size);
    // The buffer's size in bytes; the buffer holds exactly this many.
    std::uint32_t length() const { return static_cast<std::uint32_t>(data.size()); }

    std::vector<std::uint8_t> data;
    std::uint32_t connectionId = 0;
};
