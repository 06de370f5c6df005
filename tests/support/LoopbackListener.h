#pragma once
// A listening TCP socket on the loopback address of one family (an IPv6 one
// takes no IPv4), for tests that connect to it or accept from themselves;
// port 0 takes a free one. Owned by one test thread.

#include <chrono>
#include <cstdint>
#include <sys/socket.h>
#include <vector>

struct LoopbackListener {
    explicit LoopbackListener(int family = AF_INET, int backlog = 4, std::uint16_t port = 0);
    // Closes the listener and every client connectClient made.
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    // A client socket connected to this listener (completed by the kernel,
    // not yet accepted); -1 when the connect fails.
    int connectClient();
    int accept();
    // Whether a connection is waiting to be accepted within wait.
    bool pending(std::chrono::milliseconds wait) const;

    int fd = -1;
    int family = AF_INET;
    std::uint16_t port = 0;
    bool ok = false;
    std::vector<int> clients;
};
