#pragma once
// The fake server program run inside a whole-program test's sandbox: started
// with a port file, its output (the RECV line of every message it receives)
// kept in a file of the sandbox's directory, ended with SIGTERM. The sandbox
// must outlive it. Main (test) thread only.

#include "support/Sandbox.h"
#include "support/Subprocess.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

class SandboxedFakeServer {
public:
    // name: of its port and output files, for several servers in one sandbox.
    explicit SandboxedFakeServer(const Sandbox& sandbox, std::string name = "fake_server")
        : sandbox_(sandbox), name_(std::move(name))
    {
    }
    ~SandboxedFakeServer() { stop(); }
    SandboxedFakeServer(const SandboxedFakeServer&) = delete;
    SandboxedFakeServer& operator=(const SandboxedFakeServer&) = delete;

    // Starts the program with these arguments (besides its port file) and
    // waits for its port; 0 when it did not start or name one.
    int start(const std::vector<std::string>& args);
    // SIGTERM and an awaited end; nothing when it does not run.
    void stop();

    std::string outputPath() const { return sandbox_.dir() + "/" + name_ + ".out"; }
    std::string output() const { return sandbox_.readFile(outputPath()); }
    // Messages of this type received on this session (the sessions count from 1).
    std::size_t received(int session, int type) const;

private:
    const Sandbox& sandbox_;
    const std::string name_;
    std::unique_ptr<Subprocess> program_;
};
