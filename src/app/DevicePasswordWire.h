#pragma once
// The form in which a device password travels to its server (the payload of
// MSG_DEVICE_PASSWORD): the hex MD5 (lower case) of the UTF-8 password, then,
// if the user's text holds a backslash, whatever precedes it in UTF-8, not
// NUL-terminated. Only the digest of the password is sent.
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
