#pragma once
// A device as users name it: "<server host>.<decimal address>" (split at the
// final dot, host case-insensitive), or a single number packing the
// connection id in bits 32-47 over the address in the low 32 bits.
// Keeps no state; main thread (it reads the application's
// table of servers under the connection-list lock, taking no other lock).

#include <cstdint>
#include <wx/string.h>

class Application;

// Resolves text into a device address and connection id. False, with the
// outputs unchanged, when the text is not one of the two forms or when no
// server in the table has that host name (or the application keeps no table).
bool parseDeviceAddress(Application* application, const wxString& text, std::uint32_t& address,
                        std::uint16_t& connectionId);
