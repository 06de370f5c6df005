#pragma once
// A loopback listener whose accept queue is full, so further handshakes get
// no answer: an address that does not respond. Owned by one test thread.

#include "support/LoopbackListener.h"

struct LoopbackBlackhole : LoopbackListener {
    explicit LoopbackBlackhole(int family = AF_INET, std::uint16_t port = 0);

    bool filled = false; // the one client that fills the queue is connected
};
