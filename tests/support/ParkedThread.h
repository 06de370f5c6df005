#pragma once
// Tells "held back" from "not there yet" without sleeping: a thread that
// records its id (ParkedThread::self) before calling into an object can be
// seen parked in a futex wait on the object's own memory (one of its mutexes
// or condition variables), read from the kernel's account of the thread's
// current system call.
//
// Threads: self on the thread itself; the queries on any thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <sys/types.h>
#include <thread>

class ParkedThread {
public:
    // The calling thread's kernel id.
    static pid_t self();
    // Whether the thread now waits in a futex on an address inside
    // [object, object + size).
    static bool waitsInside(pid_t tid, const void* object, std::size_t size);
    // Waits (polling) until the thread waits inside the object or done()
    // holds; true when it waits inside the object.
    template <class T, class Done>
    static bool waitUntilParkedIn(pid_t tid, const T& object, Done done,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        return untilParked(tid, &object, sizeof object, done, timeout);
    }
    // The same for a thread that stores its id (self) in tid once it runs;
    // waits for that first.
    template <class T, class Done>
    static bool waitUntilParkedIn(const std::atomic<pid_t>& tid, const T& object, Done done,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        while (tid.load() == 0)
            std::this_thread::yield();
        return waitUntilParkedIn(tid.load(), object, done, timeout);
    }

private:
    template <class Done>
    static bool untilParked(pid_t tid, const void* object, std::size_t size, Done& done,
                            std::chrono::milliseconds timeout)
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (waitsInside(tid, object, size))
                return true;
            if (done())
                return false;
            pause();
        }
        return waitsInside(tid, object, size);
    }
    static void pause();
};
