/*
 * Plays the attach and detach files over a small port table and leaves the socket traffic to the
 * test. An accepted attach line marks its port busy, duplicates the named socket and appends an
 * entry for waitForAttach; the status text comes from the same table. A detach frees the port and
 * shuts the duplicate down, but the entry stays, so positions keep counting from the first attach.
 * One mutex guards the table, the recorded lines and the planned failures; the static socket
 * helpers use none of them.
 */
#include "support/RawUsbipKernel.h"

#include "base/ByteReader.h"
#include "support/FdIo.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr unsigned kPortsPerHub = 8;

// Clamped at 0 because poll takes a negative time-out as "wait for ever"; once the deadline has
// passed, poll just looks once.
int remainingMs(std::chrono::steady_clock::time_point end)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

} // namespace

RawUsbipKernel::RawUsbipKernel(KernelStandIn::Options options) : inner_(options), busy_(2 * kPortsPerHub) {}

RawUsbipKernel::~RawUsbipKernel()
{
    // Detach only shuts sockets down, so the descriptors of detached entries are still open here.
    for (Attached& a : attached_)
        if (a.fd >= 0)
            ::close(a.fd);
}

VhciFileResult RawUsbipKernel::readStatus(VhciLayout layout, unsigned index, std::string& text)
{
    text.clear();
    if (layout != inner_.layout() || index > 0)
        return VhciFileResult::failure(VhciFileStep::Open, ENOENT);
    std::lock_guard<std::mutex> lock(lock_);
    char line[96];
    if (layout == VhciLayout::Multiple) {
        text = "hub port sta spd dev      sockfd local_busid\n";
        for (unsigned p = 0; p < 2 * kPortsPerHub; ++p) {
            // Only the state column follows busy_; the device columns stay zero even for a taken
            // port. Port 9 in use reads "ss  0009 006 000 ...".
            std::snprintf(line, sizeof line, "%s  %04u %03u 000 00000000 000000 0-0\n", p < kPortsPerHub ? "hs" : "ss",
                          p, busy_[p] ? 6u : 4u);
            text += line;
        }
    } else {
        text = "prt sta spd bus dev socket           local_busid\n";
        for (unsigned p = 0; p < kPortsPerHub; ++p) {
            std::snprintf(line, sizeof line, "%03u %03u 000 000 000 0000000000000000 0-0\n", p, busy_[p] ? 6u : 4u);
            text += line;
        }
    }
    return VhciFileResult::success();
}

VhciFileResult RawUsbipKernel::writeAttach(VhciLayout layout, std::string_view line)
{
    std::lock_guard<std::mutex> lock(lock_);
    // Recorded before any check, so attachLines also shows refused lines.
    attachLines_.emplace_back(line);
    changed_.notify_all();
    // A planned failure is used up by one write, so a retry of the same line goes through the
    // normal checks.
    if (!attachFailure_.ok()) {
        VhciFileResult f = attachFailure_;
        attachFailure_ = {};
        return f;
    }
    if (layout != inner_.layout())
        return VhciFileResult::failure(VhciFileStep::Open, ENOENT);
    Attached a;
    const std::string copy(line);
    // "3 7 65538 3" asks for port 3 with descriptor 7. The range check must come before the busy_
    // lookup, which would otherwise read past the vector.
    if (std::sscanf(copy.c_str(), "%u %d %u %u", &a.port, &a.fd, &a.devid, &a.speed) != 4 || a.port >= busy_.size() ||
        busy_[a.port])
        return VhciFileResult::failure(VhciFileStep::Transfer, EINVAL);
    // The kernel takes its own reference during the write.
    a.fd = ::fcntl(a.fd, F_DUPFD_CLOEXEC, 0);
    if (a.fd < 0)
        return VhciFileResult::failure(VhciFileStep::Transfer, EINVAL);
    // Set only once the duplicate exists, so a bad descriptor leaves the port free for another
    // attempt.
    busy_[a.port] = true;
    attached_.push_back(a);
    changed_.notify_all();
    return VhciFileResult::success();
}

VhciFileResult RawUsbipKernel::writeDetach(VhciLayout, std::string_view line)
{
    std::lock_guard<std::mutex> lock(lock_);
    detachLines_.emplace_back(line);
    changed_.notify_all();
    // Unlike the attach failure, this one stays in force until failDetach is called again, and the
    // port stays busy.
    if (!detachFailure_.ok())
        return detachFailure_;
    unsigned port = 0;
    const std::string copy(line);
    if (std::sscanf(copy.c_str(), "%u", &port) != 1 || port >= busy_.size() || !busy_[port])
        return VhciFileResult::failure(VhciFileStep::Transfer, EINVAL);
    busy_[port] = false;
    // Shutdown ends the connection for every descriptor of the socket, while the number in the
    // entry stays valid for a test thread still reading from it.
    for (Attached& a : attached_)
        if (a.port == port && a.fd >= 0) {
            // Closing its copy is the kernel's end of the connection.
            ::shutdown(a.fd, SHUT_RDWR);
        }
    return VhciFileResult::success();
}

std::optional<RawUsbipKernel::Attached> RawUsbipKernel::waitForAttach(std::size_t nth,
                                                                      std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(lock_);
    // The condition is checked before sleeping, so an attach that has already happened is returned
    // at once; nth 1 needs two accepted attaches.
    if (!changed_.wait_for(lock, timeout, [&] { return attached_.size() > nth; }))
        return std::nullopt;
    return attached_[nth];
}

std::vector<std::string> RawUsbipKernel::attachLines() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return attachLines_;
}

std::vector<std::string> RawUsbipKernel::detachLines() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return detachLines_;
}

bool RawUsbipKernel::waitForDetach(std::size_t count, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(lock_);
    // Counts every detach line since construction, refused ones included.
    return changed_.wait_for(lock, timeout, [&] { return detachLines_.size() >= count; });
}

void RawUsbipKernel::failNextAttach(VhciFileResult failure)
{
    std::lock_guard<std::mutex> lock(lock_);
    attachFailure_ = failure;
}

void RawUsbipKernel::failDetach(VhciFileResult failure)
{
    std::lock_guard<std::mutex> lock(lock_);
    detachFailure_ = failure;
}

bool RawUsbipKernel::sendAll(int fd, const std::vector<std::uint8_t>& bytes)
{
    return writeAll(fd, bytes.data(), bytes.size());
}

bool RawUsbipKernel::readExact(int fd, std::uint8_t* out, std::size_t n, std::chrono::milliseconds timeout)
{
    // One deadline covers all n bytes, so a peer that trickles data cannot stretch the wait. Bytes
    // taken before a failure are gone from the stream.
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::size_t got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, remainingMs(end));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        const ssize_t k = ::read(fd, out + got, n - got);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        got += static_cast<std::size_t>(k);
    }
    return true;
}

std::optional<usbip::Header> RawUsbipKernel::readHeader(int fd, std::chrono::milliseconds timeout)
{
    std::uint8_t raw[usbip::kHeaderSize];
    if (!readExact(fd, raw, sizeof raw, timeout))
        return std::nullopt;
    ByteReader in(raw, sizeof raw);
    usbip::Header h;
    usbip::parseHeader(in, h);
    return h;
}

// Reads and discards whatever is still queued until the end of the stream shows, so replies of
// interest must be read first. A connection reset counts as closed too.
bool RawUsbipKernel::closedByPeer(int fd, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, remainingMs(end));
        if (r <= 0)
            return false;
        std::uint8_t b[4096];
        const ssize_t k = ::read(fd, b, sizeof b);
        if (k == 0)
            return true;
        if (k < 0)
            return errno == ECONNRESET;
    }
}
