#pragma once
// Asks the user for a device password (id 79).
// A value class copied into a thread event and out again by each handler;
// any thread may build one, each thread works on its own copy.

#include <cstdint>
#include <wx/object.h>
#include <wx/string.h>

class RequestDevicePasswordPayload : public wxObject {
public:
    RequestDevicePasswordPayload() = default;
    RequestDevicePasswordPayload(const RequestDevicePasswordPayload&) = default;
    RequestDevicePasswordPayload& operator=(const RequestDevicePasswordPayload&) = default;
    ~RequestDevicePasswordPayload() override;

    std::uint32_t address = 0;
    std::uint16_t connectionId = 0;
    bool wrongPassword = false; // the password last sent was wrong
};
