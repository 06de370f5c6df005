/*
 * Runs the server under a shell in the sandbox and learns its port by polling the file named to
 * it, so a test needs a non-zero result from start() before it can connect.
 */
#include "support/SandboxedFakeServer.h"

#include <chrono>
#include <csignal>

int SandboxedFakeServer::start(const std::vector<std::string>& args)
{
    const std::string portFile = sandbox_.dir() + "/" + name_ + ".port";
    // Through the shell only for the redirection; every word is quoted.
    std::string cmd = "exec '" + std::string(BC_BINARY_DIR) + "/tests/fake_server' --port-file '" + portFile + "'";
    for (const std::string& a : args)
        cmd += " '" + a + "'";
    cmd += " > '" + outputPath() + "' 2>&1";
    program_ = std::make_unique<Subprocess>();
    if (!program_->start(sandbox_.inside({"/bin/sh", "-c", cmd})))
        return 0;
    std::string port;
    // program_ stays set when this times out, so stop() or the destructor still ends the process.
    if (!Sandbox::waitUntil([&] { return !(port = sandbox_.readFile(portFile)).empty(); }, std::chrono::seconds(10)))
        return 0;
    return std::stoi(port);
}

void SandboxedFakeServer::stop()
{
    if (!program_)
        return;
    program_->signal(SIGTERM);
    program_->wait(std::chrono::seconds(10));
    program_.reset();
}

std::size_t SandboxedFakeServer::received(int session, int type) const
{
    // The closing space keeps type=1 from matching type=12.
    return countOf(output(), "RECV session=" + std::to_string(session) + " type=" + std::to_string(type) + " ");
}
