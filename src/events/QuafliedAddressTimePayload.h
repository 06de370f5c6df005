#pragma once
// A device time a server reported (ids 107, 146).
// A value class copied into a thread event and out again by each handler;
// any thread may build one, each thread works on its own copy.

#include <cstdint>
#include <wx/object.h>
#include <wx/string.h>

class QuafliedAddressTimePayload : public wxObject {
public:
    QuafliedAddressTimePayload() = default;
    QuafliedAddressTimePayload(const QuafliedAddressTimePayload&) = default;
    QuafliedAddressTimePayload& operator=(const QuafliedAddressTimePayload&) = default;
    ~QuafliedAddressTimePayload() override;

    std::uint32_t address = 0;
    std::uint16_t connectionId = 0;
    std::int64_t time = 0; // the value the server reported
};
