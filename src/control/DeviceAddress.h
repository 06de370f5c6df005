#pragma once
// The device address that users write: the server's host name as its
// connection reports it, a dot and the decimal device address (split at the
// last dot, host names compared ignoring case), or one decimal number whose
// low 32 bits are the device address and whose bits 32 to 47 are the
// connection id. Keeps no state; main thread (it reads the application's
// table of servers under the connection-list lock, taking no other lock).

#include <cstdint>
#include <wx/string.h>

class Application;

// Resolves text into a device address and connection id. False, with the
// outputs unchanged, when the text is not one of the two forms or when no
// server in the table has that host name (or the application keeps no table).
bool parseDeviceAddress(Application* application, const wxString& text, std::uint32_t& address,
                        std::uint16_t& connectionId);
