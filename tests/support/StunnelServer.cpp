/*
 * Writes a stunnel configuration, runs stunnel on it as a child process, and learns its state by
 * reading its log file. start() settles the directory and port first, since the configuration, the
 * log path and the text it searches for are built from them, and then polls the log until the
 * bound address shows up. log() rereads the whole file on each call, and both start() and
 * waitForLog() depend on that. stop() ends the child and can be called again without effect.
 */
#include "support/StunnelServer.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// A port nothing listens on right now (the kernel's pick for port 0).
std::uint16_t freePort(const std::string& host)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    inet_pton(AF_INET, host.c_str(), &in.sin_addr);
    socklen_t len = sizeof in;
    // sin_port is zero, so bind lets the kernel choose and getsockname reads the choice back; if
    // either fails, 0 is returned. The socket is closed before the return, so the port is not held
    // for the caller.
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len) == 0)
        port = ntohs(in.sin_port);
    ::close(fd);
    return port;
}

} // namespace

StunnelServer::StunnelServer(Options options) : options_(std::move(options)) {}

StunnelServer::~StunnelServer()
{
    // stunnel has to be gone before the directory that holds its log is removed.
    stop();
    if (ownDir_)
        Subprocess::run({"rm", "-rf", dir_});
}

bool StunnelServer::available()
{
    return ::access("/usr/bin/stunnel", X_OK) == 0 || ::access("/usr/bin/stunnel4", X_OK) == 0;
}

std::string StunnelServer::log() const
{
    // A log that does not exist yet reads as an empty string, so polling may begin before stunnel
    // has created it.
    std::ifstream in(dir_ + "/stunnel.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool StunnelServer::waitForLog(const std::string& text, std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The log is searched before the clock is checked, so even a zero time-out gets one look.
        if (log().find(text) != std::string::npos)
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        // stunnel only writes a file; there is nothing to wait on but it.
        std::this_thread::sleep_for(10ms);
    }
}

bool StunnelServer::start()
{
    if (options_.dir.empty()) {
        char pattern[] = "/tmp/bc-stunnel-XXXXXX";
        if (!mkdtemp(pattern)) {
            lastError_ = "mkdtemp failed";
            return false;
        }
        dir_ = pattern;
        ownDir_ = true;
    } else {
        dir_ = options_.dir;
    }
    port_ = options_.acceptPort ? options_.acceptPort : freePort(options_.acceptHost);
    {
        std::ofstream conf(dir_ + "/stunnel.conf");
        // Staying in the foreground keeps stunnel the child that process_ started, so running()
        // and stop() act on it and not on a launcher that has already exited.
        conf << "foreground = quiet\npid =\ndebug = 7\noutput = " << dir_ << "/stunnel.log\n"
             << "[server]\naccept = " << options_.acceptHost << ":" << port_ << "\n"
             << "connect = " << options_.connectHost << ":" << options_.connectPort << "\n"
             << "cert = " << options_.cert << "\nkey = " << options_.key << "\n";
        if (!options_.clientCaFile.empty())
            conf << "CAfile = " << options_.clientCaFile << "\nverifyChain = yes\nrequireCert = yes\n";
    }
    std::vector<std::string> argv{"stunnel", dir_ + "/stunnel.conf"};
    if (options_.wrap)
        argv = options_.wrap(argv);
    process_ = std::make_unique<Subprocess>();
    if (!process_->start(argv)) {
        lastError_ = "stunnel could not be started";
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (log().find("bound to " + options_.acceptHost + ":" + std::to_string(port_)) == std::string::npos) {
        if (!process_->running() || std::chrono::steady_clock::now() > deadline) {
            // The log goes into the error text here, as the reason stunnel gave for not coming up.
            lastError_ = "stunnel did not come up: " + log();
            stop();
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

void StunnelServer::stop()
{
    if (!process_)
        return;
    process_->signal(SIGTERM);
    process_->wait(10s);
    process_.reset();
}
