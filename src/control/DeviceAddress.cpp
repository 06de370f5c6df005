/*
 * Resolves either address form into locals first and writes the two outputs together, once nothing
 * can fail any more.
 */
#include "control/DeviceAddress.h"

#include <limits>

#include "control/CommandText.h"
#include "host/Application.h"
#include "host/ServerTableView.h"

bool parseDeviceAddress(Application* application, const wxString& text, std::uint32_t& address,
                        std::uint16_t& connectionId)
{
    // Searching from the end lets the host name hold dots itself: "host.lan.12" splits into
    // "host.lan" and 12.
    const int dot = text.Find('.', true);
    if (dot == wxNOT_FOUND) {
        std::uint64_t combined = 0;
        if (!CommandText::wholeDecimal(text, std::numeric_limits<std::uint64_t>::max(), combined))
            return false;
        // 8589934597 is 2 * 2^32 + 5, which gives address 5 on connection 2.
        address = static_cast<std::uint32_t>(combined);
        connectionId = static_cast<std::uint16_t>(combined >> 32);
        return true;
    }

    std::uint64_t number = 0;
    if (!CommandText::wholeDecimal(text.Mid(static_cast<std::size_t>(dot) + 1),
                                   std::numeric_limits<std::uint32_t>::max(), number))
        return false;
    ServerTableView* table = application ? application->getServerTableView() : nullptr;
    std::uint16_t found = 0;
    // Reached only with a valid number, so malformed text costs no table lookup.
    if (table == nullptr || !table->findConnectionByHostname(text.Left(static_cast<std::size_t>(dot)), found))
        return false;
    address = static_cast<std::uint32_t>(number);
    connectionId = found;
    return true;
}
