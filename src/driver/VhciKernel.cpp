/*
 * Does the number and text work around the controller without any system call. parseKernelRelease
 * turns a release text into the two numbers that layoutFor takes, and attachSpeedFor gives the
 * speed that attachLine prints. Nothing is kept between calls.
 */
#include "driver/VhciKernel.h"

#include <cstdio>

namespace {

// Reads a run of decimal digits at pos; false when there is none or it overflows an int.
bool readNumber(std::string_view text, std::size_t& pos, int& value)
{
    std::size_t start = pos;
    long long v = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        v = v * 10 + (text[pos] - '0');
        // Tested after each digit, so v is at most 0x7fffffff before the next multiplication and
        // the long long cannot overflow; 2147483648 is refused.
        if (v > 0x7fffffff)
            return false;
        ++pos;
    }
    if (pos == start)
        return false;
    value = static_cast<int>(v);
    return true;
}

} // namespace

VhciLayout VhciKernel::layoutFor(int major, int minor)
{
    if (major > 4 || (major == 4 && minor >= 13))
        return VhciLayout::Multiple;
    return VhciLayout::Single;
}

bool VhciKernel::parseKernelRelease(std::string_view release, int& major, int& minor)
{
    major = 0;
    minor = 0;
    std::size_t pos = 0;
    int a = 0;
    int b = 0;
    if (!readNumber(release, pos, a) || pos >= release.size() || release[pos] != '.')
        return false;
    ++pos;
    if (!readNumber(release, pos, b))
        return false;
    // Stored only once both numbers have been read: "5.10.110" gives 5 and 10, while "5.x" leaves
    // both at 0.
    major = a;
    minor = b;
    return true;
}

std::uint32_t VhciKernel::attachSpeedFor(std::uint8_t deviceSpeed)
{
    if (deviceSpeed <= 2)
        return static_cast<std::uint32_t>(deviceSpeed) + 1;
    return 5;
}

bool VhciKernel::attachLine(unsigned port, int socketFd, std::uint32_t deviceId, std::uint32_t speed, std::string& line)
{
    if (port > 255)
        return false;
    // The longest line takes 37 characters (3 + 11 + 10 + 10 and three spaces), so it is never
    // cut.
    char text[64];
    std::snprintf(text, sizeof text, "%u %d %u %u", port, socketFd, deviceId, speed);
    line = text;
    return true;
}

std::string VhciKernel::detachLine(int port)
{
    char text[16];
    std::snprintf(text, sizeof text, "%d", port);
    return text;
}
