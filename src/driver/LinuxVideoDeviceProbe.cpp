/*
 * Opens the device node, asks the driver for its first capture format and then its capability
 * record, and closes the node before looking at the answers. The two texts are filled in only when
 * both queries succeed, so a failed probe leaves the caller's strings as they were.
 */
#include "driver/LinuxVideoDeviceProbe.h"

#include "base/ByteReader.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

int retryingIoctl(int fd, unsigned long request, void* argument)
{
    int r;
    do {
        r = ::ioctl(fd, request, argument);
    } while (r < 0 && errno == EINTR);
    return r;
}

// The capability texts are fixed-size fields, NUL-terminated only when
// shorter than the field.
std::string fieldText(const std::uint8_t* field, std::size_t size)
{
    std::string text;
    ByteReader reader(field, size);
    reader.fixedString(size, text);
    return text;
}

} // namespace

bool LinuxVideoDeviceProbe::probeCapture(const std::string& path, std::string& card, std::string& busInfo)
{
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return false;
    v4l2_fmtdesc format = {};
    format.index = 0;
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    v4l2_capability capability = {};
    // The format query goes first and cuts the test short: a node that offers no capture format is
    // rejected without the capability query.
    bool answered =
        retryingIoctl(fd, VIDIOC_ENUM_FMT, &format) == 0 && retryingIoctl(fd, VIDIOC_QUERYCAP, &capability) == 0;
    ::close(fd);
    if (!answered)
        return false;
    card = fieldText(capability.card, sizeof capability.card);
    busInfo = fieldText(capability.bus_info, sizeof capability.bus_info);
    return true;
}
