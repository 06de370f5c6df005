/*
 * Loops over partial transfers until the whole buffer has moved, so a size of zero succeeds
 * without touching the descriptor.
 */
#include "support/FdIo.h"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

bool writeAll(int fd, const void* data, std::size_t size)
{
    const char* p = static_cast<const char*>(data);
    bool socket = true;
    while (size > 0) {
        ssize_t n = socket ? ::send(fd, p, size, MSG_NOSIGNAL) : ::write(fd, p, size);
        // A pipe refuses send with ENOTSOCK before taking a byte, so the same bytes go again
        // through write, as does the rest of the buffer.
        if (n < 0 && errno == ENOTSOCK) {
            socket = false;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool readAll(int fd, void* data, std::size_t size)
{
    char* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}
