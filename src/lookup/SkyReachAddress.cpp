#include "lookup/SkyReachAddress.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include <sys/random.h>
#include <wx/log.h>

#include "lookup/SharedRandom.h"

const char kBase58Alphabet[59] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

namespace {

// Tries to draw a value with at least one non-zero byte this many times.
constexpr int kDrawTries = 16;

// Base58 of n big-endian bytes (n at most 16), into digits most significant first.
std::string base58Text(const std::uint8_t* bytes, std::size_t n)
{
    std::size_t zeros = 0;
    while (zeros < n && bytes[zeros] == 0)
        ++zeros;
    // 16 bytes need at most 22 digits.
    std::array<std::uint8_t, 32> digits{};
    std::size_t count = 0;
    for (std::size_t i = zeros; i < n; ++i) {
        unsigned carry = bytes[i];
        for (std::size_t d = 0; d < count; ++d) {
            carry += static_cast<unsigned>(digits[d]) << 8;
            digits[d] = static_cast<std::uint8_t>(carry % 58);
            carry /= 58;
        }
        while (carry > 0) {
            digits[count++] = static_cast<std::uint8_t>(carry % 58);
            carry /= 58;
        }
    }
    std::string text(zeros, '1');
    for (std::size_t d = count; d > 0; --d)
        text.push_back(kBase58Alphabet[digits[d - 1]]);
    return text;
}

bool writeText(const std::string& text, char* out, std::size_t& size)
{
    const std::size_t needed = text.size() + 1;
    if (!out || size < needed) {
        size = needed;
        return false;
    }
    std::memcpy(out, text.c_str(), needed);
    size = needed;
    return true;
}

int digitValue(char c)
{
    const unsigned char u = static_cast<unsigned char>(c);
    if (u == 0 || u >= 128)
        return -1;
    const char* p = std::strchr(kBase58Alphabet, c);
    return p ? static_cast<int>(p - kBase58Alphabet) : -1;
}

bool base58Value(std::string_view text, std::uint8_t* out, std::size_t n)
{
    std::size_t i = 0;
    while (i < text.size() && text[i] == '1')
        ++i;
    std::array<std::uint8_t, 16> value{};
    for (; i < text.size(); ++i) {
        const int digit = digitValue(text[i]);
        if (digit < 0)
            return false;
        // value = value * 58 + digit over n big-endian bytes; a carry out of the top
        // byte means the number does not fit.
        unsigned carry = static_cast<unsigned>(digit);
        for (std::size_t b = n; b > 0; --b) {
            carry += static_cast<unsigned>(value[b - 1]) * 58;
            value[b - 1] = static_cast<std::uint8_t>(carry & 0xff);
            carry >>= 8;
        }
        if (carry != 0)
            return false;
    }
    std::memcpy(out, value.data(), n);
    return true;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool allZero(const std::uint8_t* bytes, std::size_t n)
{
    return std::all_of(bytes, bytes + n, [](std::uint8_t b) { return b == 0; });
}

// Random bytes with at least one not zero: the shared generator, else the kernel's.
// The kernel stands in where a weak C library generator would make a guessable pin.
bool drawNonZero(std::uint8_t* out, std::size_t n)
{
    for (int i = 0; i < kDrawTries; ++i) {
        if (SharedRandom::instance().random(out, n) != 0 && getrandom(out, n, 0) != static_cast<ssize_t>(n))
            return false;
        if (!allZero(out, n))
            return true;
    }
    return false;
}

} // namespace

bool encodeBase58Id(char* out, std::size_t& size, const std::uint8_t id[16])
{
    return writeText(base58Text(id, 16), out, size);
}

bool encodeBase58Pin(char* out, std::size_t& size, const std::uint8_t pin[4])
{
    return writeText(base58Text(pin, 4), out, size);
}

bool decodeBase58Id(std::string_view text, std::uint8_t out[16])
{
    return base58Value(text, out, 16);
}

bool decodeBase58Pin(std::string_view text, std::uint8_t out[4])
{
    return base58Value(text, out, 4);
}

bool isSkyReachAddress(std::string_view text)
{
    if (text.size() < 21 || text.size() > 29)
        return false;
    if (text.find(':') != std::string_view::npos || text.find('.') != std::string_view::npos)
        return false;
    return std::count(text.begin(), text.end(), '-') == 1;
}

bool getUUID(std::uint8_t id[16], const char* path)
{
    std::FILE* f = std::fopen(path, "re");
    if (!f) {
        wxLogMessage("Error opening uuid generator");
        return false;
    }
    char text[36];
    const std::size_t got = std::fread(text, 1, sizeof text, f);
    std::fclose(f);
    if (got < sizeof text) {
        wxLogMessage("Error obtaining generated uuid");
        return false;
    }
    std::array<std::uint8_t, 16> bytes{};
    std::size_t count = 0;
    for (std::size_t i = 0; i < sizeof text;) {
        if (text[i] == '-') {
            ++i;
            continue;
        }
        const int high = hexValue(text[i]);
        const int low = i + 1 < sizeof text ? hexValue(text[i + 1]) : -1;
        // A malformed text would give an id made of whatever the walk happened to read.
        if (high < 0 || low < 0 || count == bytes.size()) {
            wxLogMessage("Error obtaining generated uuid");
            return false;
        }
        bytes[count++] = static_cast<std::uint8_t>(high << 4 | low);
        i += 2;
    }
    if (count != bytes.size()) {
        wxLogMessage("Error obtaining generated uuid");
        return false;
    }
    std::memcpy(id, bytes.data(), bytes.size());
    return true;
}

bool generateSkyReachId(SkyReachId& id, const char* uuidPath)
{
    SkyReachId fresh{};
    // An id of zero bytes would be stored and shared by every client whose UUID source
    // fails, so the shared generator stands in.
    if (getUUID(fresh.data(), uuidPath) && !allZero(fresh.data(), fresh.size())) {
        id = fresh;
        return true;
    }
    if (!drawNonZero(fresh.data(), fresh.size()))
        return false;
    id = fresh;
    return true;
}

bool generateSkyReachPin(SkyReachPin& pin)
{
    SkyReachPin fresh{};
    if (!drawNonZero(fresh.data(), fresh.size()))
        return false;
    pin = fresh;
    return true;
}
