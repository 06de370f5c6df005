#include "base/WorkerThread.h"

#include <system_error>
#include <utility>

#include <wx/debug.h>

WorkerThread::~WorkerThread()
{
    join();
}

WorkerThread& WorkerThread::operator=(WorkerThread&& other) noexcept
{
    if (this != &other) {
        join();
        thread_ = std::move(other.thread_);
    }
    return *this;
}

ThreadStart WorkerThread::start(std::function<void()> body)
{
    wxCHECK_MSG(!thread_.joinable(), (ThreadStart{false, "a thread runs already"}),
                "worker thread started while one runs");
    try {
        thread_ = std::thread(std::move(body));
    } catch (const std::system_error& e) {
        return ThreadStart{false, e.what()};
    }
    return ThreadStart{true, {}};
}

void WorkerThread::join()
{
    if (thread_.joinable())
        thread_.join();
}
