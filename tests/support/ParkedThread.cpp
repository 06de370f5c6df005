#include "support/ParkedThread.h"

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

pid_t ParkedThread::self()
{
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

bool ParkedThread::waitsInside(pid_t tid, const void* object, std::size_t size)
{
    // "<number> <arg0> ...", or "running" while the thread is not in a call.
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    std::string first;
    if (!(in >> number >> first) || number != SYS_futex)
        return false;
    const std::uintptr_t address = std::stoull(first, nullptr, 16);
    const auto begin = reinterpret_cast<std::uintptr_t>(object);
    return address >= begin && address < begin + size;
}

void ParkedThread::pause()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
