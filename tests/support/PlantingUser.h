#pragma once
// Another local user at one of the client's paths: a forked child of the test
// (entering a sandbox's mount namespace first) becomes the given uid and
// either plants something at the path again and again (whenever the name is
// free, and now and then after removing its own plant) or makes its own FIFO there and reads whatever is written
// into it. The child is bounded: it ends when stopped, when the test process
// dies, or after a minute on its own. Needs root. Owned by the test thread.

#include <sys/types.h>

#include <chrono>
#include <string>

class PlantingUser {
public:
    enum class Kind {
        directory,       // an empty directory of its own, mode 0777
        linkToDirectory, // a symbolic link to a directory of its own
        fifo,            // a FIFO of its own, mode 0666
        readingFifo,     // one FIFO of its own, held open and read
    };

    PlantingUser(std::string path, Kind kind, uid_t uid, const std::string& mountNamespace);
    ~PlantingUser();
    PlantingUser(const PlantingUser&) = delete;
    PlantingUser& operator=(const PlantingUser&) = delete;

    // Waits until the child has planted for the first time; false when it
    // could not within the time-out (or ended).
    bool waitForFirstPlant(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Stops the child and waits for it: how many times it planted (the
    // planting kinds) or how many bytes it read (readingFifo); -1 when the
    // child gave no report. Once; later calls answer -1.
    long stop();

private:
    [[noreturn]] static void runChild(const std::string& path, Kind kind, uid_t uid, int mountNs, int stopFd,
                                      int readyFd, int reportFd);

    pid_t pid_ = -1;
    int stop_ = -1;
    int ready_ = -1;
    int report_ = -1;
};
