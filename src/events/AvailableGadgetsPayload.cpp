/*
 * Keeps gadget records back to back in one buffer and hands them out as views by index. A view
 * from record() points into that buffer and is invalid once records is changed or destroyed.
 */
#include "events/AvailableGadgetsPayload.h"

AvailableGadgetsPayload::~AvailableGadgetsPayload() = default;

bool AvailableGadgetsPayload::setRecords(std::span<const std::uint8_t> bytes, std::uint32_t recordCount)
{
    // Checked by division so that a large count cannot overflow the product.
    if (recordCount > bytes.size() / RECORD_SIZE)
        return false;
    // Bytes after the last counted record are ignored: 3 records take 390 bytes, even from a
    // longer input.
    const std::size_t n = static_cast<std::size_t>(recordCount) * RECORD_SIZE;
    records.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    return true;
}

std::span<const std::uint8_t> AvailableGadgetsPayload::record(std::uint32_t i) const
{
    if (i >= count())
        return {};
    return std::span<const std::uint8_t>(records).subspan(static_cast<std::size_t>(i) * RECORD_SIZE, RECORD_SIZE);
}
