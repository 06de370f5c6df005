// A server that connects in, as a program for whole-program tests: joins a
// service (the fake server, or a TLS server in front of it) to a client's
// reverse listener with TcpRelay and copies until both directions have
// ended or SIGTERM comes. Prints "RELAYING" once both connections stand.
//
//   tcp_relay SERVICE_HOST SERVICE_PORT LISTENER_HOST LISTENER_PORT [LOCAL_ADDRESS]

#include "support/TcpRelay.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 5 || argc > 6) {
        std::fprintf(stderr, "usage: tcp_relay SERVICE_HOST SERVICE_PORT LISTENER_HOST LISTENER_PORT "
                             "[LOCAL_ADDRESS]\n");
        return 2;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    TcpRelay relay;
    if (!relay.start(argv[1], static_cast<std::uint16_t>(std::atoi(argv[2])), argv[3],
                     static_cast<std::uint16_t>(std::atoi(argv[4])), argc == 6 ? argv[5] : "",
                     std::chrono::seconds(20))) {
        std::fprintf(stderr, "tcp_relay: %s\n", relay.lastError().c_str());
        return 1;
    }
    std::printf("RELAYING\n");
    std::fflush(stdout);
    // Ends when the copying ends or a stop signal comes, whichever is first.
    std::thread waiter([&relay] {
        relay.waitForEnd(std::chrono::hours(24));
        kill(getpid(), SIGTERM);
    });
    int sig = 0;
    sigwait(&stop, &sig);
    // Ends the copying, which wakes the waiter (its signal then stays
    // blocked and pending).
    relay.stop();
    waiter.join();
    return 0;
}
