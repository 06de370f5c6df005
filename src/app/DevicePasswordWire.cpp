/*
 * Builds the bytes sent for a device password: devicePasswordWirePayload splits the user's text at
 * the first backslash, runs the password part through md5Hex and appends the prefix.
 */
#include "app/DevicePasswordWire.h"

#include <mbedtls/md5.h>
#include <string>

std::string md5Hex(const std::string& bytes)
{
    unsigned char digest[16] = {};
    mbedtls_md5_ret(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(32);
    for (unsigned char b : digest) {
        // High half first: 0x3a becomes "3a".
        hex.push_back(kDigits[b >> 4]);
        hex.push_back(kDigits[b & 0x0f]);
    }
    return hex;
}

std::vector<std::uint8_t> devicePasswordWirePayload(const wxString& text)
{
    // For "lab\x\y" the password is "x\y" and the prefix "lab", giving 32 + 3 = 35 bytes. A text
    // that starts with the backslash has an empty prefix and gives 32 bytes.
    const int backslash = text.Find('\\');
    const bool hasPrefix = backslash != wxNOT_FOUND;
    const wxString password = hasPrefix ? text.Mid(static_cast<std::size_t>(backslash) + 1) : text;
    const std::string hex = md5Hex(password.utf8_string());
    std::vector<std::uint8_t> payload(hex.begin(), hex.end());
    if (hasPrefix) {
        const std::string prefix = text.Left(static_cast<std::size_t>(backslash)).utf8_string();
        payload.insert(payload.end(), prefix.begin(), prefix.end());
    }
    return payload;
}
