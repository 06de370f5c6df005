#pragma once
// A one-way "stop now" signal that threads blocked in poll() can wait on
// beside their own descriptor. Once raised it stays raised. Created and
// destroyed by its owner; raise() and fd() may be called from any thread.

class WakeSignal {
public:
    WakeSignal();
    ~WakeSignal();
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    bool valid() const { return fd_ >= 0; }
    // Readable (POLLIN) once raised.
    int fd() const { return fd_; }
    void raise();
    bool raised() const;

private:
    int fd_ = -1;
};
