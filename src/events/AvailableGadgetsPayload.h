#pragma once
// The gadget records a server reported for a device (id 153).
// A value class copied into a thread event and out again by each handler; it
// owns its record buffer and every copy has its own (copies never share bytes).
// Any thread may build one, each thread works on its own copy.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>
#include <wx/object.h>

class AvailableGadgetsPayload : public wxObject {
public:
    static constexpr std::size_t RECORD_SIZE = 130;

    AvailableGadgetsPayload() = default;
    AvailableGadgetsPayload(const AvailableGadgetsPayload&) = default;
    AvailableGadgetsPayload& operator=(const AvailableGadgetsPayload&) = default;
    ~AvailableGadgetsPayload() override;

    // Copies recordCount records of RECORD_SIZE bytes from the start of bytes.
    // Fails, changing nothing, when bytes holds fewer.
    bool setRecords(std::span<const std::uint8_t> bytes, std::uint32_t recordCount);
    // Number of records held; the buffer holds exactly count() * RECORD_SIZE bytes.
    std::uint32_t count() const { return static_cast<std::uint32_t>(records.size() / RECORD_SIZE); }
    // Record i (i < count()), empty otherwise.
    std::span<const std::uint8_t> record(std::uint32_t i) const;

    std::uint16_t connectionId = 0;
    std::uint32_t address = 0;
    std::vector<std::uint8_t> records;
};
