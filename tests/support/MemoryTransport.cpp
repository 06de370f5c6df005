/*
 * Serves reads from one byte vector through a moving read position and collects writes in a second
 * one, so code above a Transport runs without a socket. The TLS calls go through the plain ones,
 * so both share the same limits, end results and records. One mutex guards the buffers and the
 * position.
 */
#include "support/MemoryTransport.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

MemoryTransport::MemoryTransport(std::vector<std::uint8_t> input, bool useTLS)
    : Transport(nullptr, "memory", 7575, useTLS), input_(std::move(input))
{
}

void MemoryTransport::appendInput(const std::vector<std::uint8_t>& bytes)
{
    std::lock_guard<std::mutex> lock(lock_);
    input_.insert(input_.end(), bytes.begin(), bytes.end());
}

ssize_t MemoryTransport::recv(void* buffer, std::size_t length)
{
    std::size_t total = 0;
    std::size_t n = 0;
    {
        std::lock_guard<std::mutex> lock(lock_);
        largestRead_ = std::max(largestRead_, length);
        // readPos_ never passes the input's size, so the subtraction cannot wrap. With 10 bytes
        // left, a length of 8 and a chunk of 3, the call hands out 3.
        n = std::min(length, input_.size() - readPos_);
        if (chunk_)
            n = std::min(n, chunk_);
        if (n == 0) {
            errno = readEndError_;
            return readEndResult_;
        }
        std::memcpy(buffer, input_.data() + readPos_, n);
        readPos_ += n;
        total = readPos_;
    }
    // The lock is released by now, so the callback may call appendInput or inputLeft; under the
    // non-recursive mutex that would deadlock.
    if (onRecv_)
        onRecv_(total);
    return static_cast<ssize_t>(n);
}

// With TLS the end results are returned as they are: a test sets a
// negative library code there.
ssize_t MemoryTransport::sslRead(void* buffer, std::size_t length)
{
    return recv(buffer, length);
}

ssize_t MemoryTransport::send(const void* buffer, std::size_t length, bool more)
{
    std::lock_guard<std::mutex> lock(lock_);
    // Recorded with the requested length before the limit applies, so shortened and refused sends
    // are listed too.
    sendCalls_.push_back({length, more});
    // The inner min keeps the subtraction from wrapping when the limit is below what is already
    // stored. With a limit of 10 and 8 bytes stored, a 5-byte send takes 2 and the next one gets
    // the end result.
    const std::size_t room = writeLimit_ - std::min(writeLimit_, output_.size());
    const std::size_t n = std::min(length, room);
    if (n == 0) {
        errno = writeEndError_;
        return writeEndResult_;
    }
    const auto* p = static_cast<const std::uint8_t*>(buffer);
    output_.insert(output_.end(), p, p + n);
    return static_cast<ssize_t>(n);
}

ssize_t MemoryTransport::sslWrite(const void* buffer, std::size_t length)
{
    return send(buffer, length, false);
}

std::vector<std::uint8_t> MemoryTransport::output() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return output_;
}

std::vector<MemoryTransport::SendCall> MemoryTransport::sendCalls() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return sendCalls_;
}

std::size_t MemoryTransport::inputLeft() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return input_.size() - readPos_;
}
