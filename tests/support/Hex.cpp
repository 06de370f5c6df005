#include "support/Hex.h"

std::string hexOf(const std::uint8_t* bytes, std::size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}

void bytesFromHex(const std::string& text, std::uint8_t* out, std::size_t size)
{
    for (std::size_t i = 0; i < size && 2 * i + 1 < text.size(); ++i)
        out[i] = static_cast<std::uint8_t>(std::stoul(text.substr(2 * i, 2), nullptr, 16));
}
