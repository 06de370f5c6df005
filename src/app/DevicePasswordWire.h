#pragma once
// The form in which a device password travels to its server (the payload of
// MSG_DEVICE_PASSWORD): the MD5 digest of the password's UTF-8 bytes as 32
// lower-case hexadecimal digits, followed by the UTF-8 bytes of the text
// before the first backslash of the user's text when it has one (no
// terminating zero). The password itself never goes on the wire.
// Keeps no state; callable from any thread.

#include <cstdint>
#include <string>
#include <vector>
#include <wx/string.h>

// text: the user's text, "prefix\password" or just the password; everything
// after the first backslash (further backslashes included) is the password.
std::vector<std::uint8_t> devicePasswordWirePayload(const wxString& text);

// The 32 lower-case hexadecimal digits of the MD5 digest of bytes.
std::string md5Hex(const std::string& bytes);
