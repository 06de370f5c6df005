#pragma once
// The bridge's end of one usbip connection: a stream socket whose other end
// the kernel holds for one attached device. Replies to the kernel come from
// the device's receive thread, the transmit thread and the receive threads of
// server connections (transfer answers, deliverAnswer); each reply,
// header and data together, is written while writeLock() is held, so that
// no reply lands between another's header and data, and a reply and the
// removal of its pending request happen as one step.
//
// The descriptor is closed only when the last owner (receive thread,
// pending requests, a writer holding a reference) lets go of the object,
// so a reply can never reach a descriptor number the system has handed out
// again. shutdown() ends blocked reads and writes at once; afterwards
// writes are skipped. Shared between threads through std::shared_ptr.

#include <atomic>
#include <cstddef>
#include <mutex>
#include <span>
#include <sys/uio.h>

class UsbipChannel {
public:
    struct WriteResult {
        std::size_t written = 0; // bytes sent before the end or the failure
        int error = 0;           // error number of the failure; 0 when all was sent
        bool ok() const { return error == 0; }
    };

    // Takes ownership of the socket.
    explicit UsbipChannel(int fd);
    ~UsbipChannel();
    UsbipChannel(const UsbipChannel&) = delete;
    UsbipChannel& operator=(const UsbipChannel&) = delete;

    int fd() const { return fd_; }
    std::mutex& writeLock() { return writeLock_; }

    // Sends the segments in order, whole, without raising SIGPIPE. The
    // caller holds writeLock(). A shut channel reports EBADF.
    WriteResult writeLocked(std::span<const iovec> segments);
    // Shuts the socket down in both directions and marks the channel shut.
    // Any thread; repeatable.
    void shutdown();
    bool isShut() const { return shut_.load(); }

private:
    const int fd_;
    std::mutex writeLock_;
    std::atomic<bool> shut_{false};
};
