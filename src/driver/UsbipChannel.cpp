/*
 * Sends a list of buffers over a stream socket in order, resuming after partial sends until all
 * are out or an error ends it. shutdown() does not take the write lock, so it can end a send that
 * blocks while another thread holds that lock.
 */
#include "driver/UsbipChannel.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

UsbipChannel::UsbipChannel(int fd) : fd_(fd) {}

UsbipChannel::~UsbipChannel()
{
    ::close(fd_);
}

void UsbipChannel::shutdown()
{
    shut_.store(true);
    ::shutdown(fd_, SHUT_RDWR);
}

UsbipChannel::WriteResult UsbipChannel::writeLocked(std::span<const iovec> segments)
{
    WriteResult result;
    if (shut_.load()) {
        result.error = EBADF;
        return result;
    }
    std::vector<iovec> rest(segments.begin(), segments.end());
    std::size_t first = 0;
    while (first < rest.size()) {
        // Empty segments are passed over here, since sending nothing else would return 0 and be
        // reported as EPIPE.
        if (rest[first].iov_len == 0) {
            ++first;
            continue;
        }
        msghdr m{};
        m.msg_iov = rest.data() + first;
        m.msg_iovlen = std::min<std::size_t>(rest.size() - first, IOV_MAX);
        const ssize_t n = ::sendmsg(fd_, &m, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            result.error = errno;
            return result;
        }
        // A shut-down peer can also show as a zero-length send.
        if (n == 0) {
            result.error = EPIPE;
            return result;
        }
        result.written += static_cast<std::size_t>(n);
        std::size_t left = static_cast<std::size_t>(n);
        // Drops the sent bytes from the front: with segments of 48 and 100 bytes and n = 60, the
        // first is finished and the second keeps 88 bytes, starting at its byte 12.
        while (left > 0) {
            iovec& v = rest[first];
            const std::size_t take = std::min(left, v.iov_len);
            v.iov_base = static_cast<char*>(v.iov_base) + take;
            v.iov_len -= take;
            left -= take;
            if (v.iov_len == 0)
                ++first;
        }
    }
    return result;
}
