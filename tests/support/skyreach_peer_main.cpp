// The USB server's end of a SkyReach path as a program: takes over the punched UDP
// socket that the test peer (rendezvous_fixture.py) hands it, runs the reliable-UDP
// link (and with --cert/--key a TLS server) on it, and speaks the wire protocol behind
// it as the fake server does. Reports one "event=NAME ..." line each, in the test
// peer's format, since it writes into the same output: "event=peer_listening",
// "event=peer_open", "event=peer_recv type=N length=N", "event=peer_ended"; with
// --silent it answers nothing and reports "event=peer_dropped length=N". Ends on
// SIGTERM or SIGINT, or when the process that started it ends.
//
//   skyreach_peer --fd N --client IP:PORT [--initiate] [--cert FILE --key FILE]
//                 [--server-name S] [--serial S] [--hostname S]
//                 [--device VID:PID:ADDRESS[:PRODUCT]]... [--silent]

#include "support/FakeServer.h"
#include "support/SkyReachTestPeer.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <getopt.h>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <thread>

namespace {

std::mutex outLock;

void report(const std::string& line)
{
    std::lock_guard<std::mutex> lock(outLock);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

bool parseEndpoint(const std::string& text, sockaddr_in& out)
{
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        return false;
    out = {};
    out.sin_family = AF_INET;
    out.sin_port = htons(static_cast<std::uint16_t>(std::atoi(text.c_str() + colon + 1)));
    return inet_pton(AF_INET, text.substr(0, colon).c_str(), &out.sin_addr) == 1;
}

bool parseDevice(const std::string& text, FakeDevice& device)
{
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, ':');)
        parts.push_back(part);
    if (parts.size() < 3)
        return false;
    device.idVendor = static_cast<std::uint16_t>(std::strtoul(parts[0].c_str(), nullptr, 16));
    device.idProduct = static_cast<std::uint16_t>(std::strtoul(parts[1].c_str(), nullptr, 16));
    device.address = static_cast<std::uint32_t>(std::strtoul(parts[2].c_str(), nullptr, 10));
    if (parts.size() > 3)
        device.product = parts[3];
    return true;
}

int usage()
{
    std::fprintf(stderr, "usage: skyreach_peer --fd N --client IP:PORT [--initiate] [--cert FILE --key FILE] "
                         "[--server-name S] [--serial S] [--hostname S] [--device VID:PID:ADDRESS[:PRODUCT]]... "
                         "[--silent]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    // The test kills the process that handed the socket over; this one goes with it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);

    enum { kFd = 1, kClient, kInitiate, kCert, kKey, kName, kSerial, kHostname, kDevice, kSilent };
    static const option longOptions[] = {
        {"fd", required_argument, nullptr, kFd},
        {"client", required_argument, nullptr, kClient},
        {"initiate", no_argument, nullptr, kInitiate},
        {"cert", required_argument, nullptr, kCert},
        {"key", required_argument, nullptr, kKey},
        {"server-name", required_argument, nullptr, kName},
        {"serial", required_argument, nullptr, kSerial},
        {"hostname", required_argument, nullptr, kHostname},
        {"device", required_argument, nullptr, kDevice},
        {"silent", no_argument, nullptr, kSilent},
        {nullptr, 0, nullptr, 0},
    };
    int fd = -1;
    sockaddr_in client{};
    bool haveClient = false;
    SkyReachTestPeer::Options peerOptions;
    FakeServer::Options serverOptions;
    for (int c; (c = getopt_long(argc, argv, "", longOptions, nullptr)) != -1;) {
        const std::string arg = optarg ? optarg : "";
        switch (c) {
        case kFd:
            fd = std::atoi(arg.c_str());
            break;
        case kClient:
            haveClient = parseEndpoint(arg, client);
            break;
        case kInitiate:
            peerOptions.initiate = true;
            break;
        case kCert:
            peerOptions.certFile = arg;
            break;
        case kKey:
            peerOptions.keyFile = arg;
            break;
        case kName:
            serverOptions.hello.serverName = arg;
            break;
        case kSerial:
            serverOptions.hello.serverSerial = arg;
            break;
        case kHostname:
            serverOptions.hello.hostname = arg;
            break;
        case kSilent:
            peerOptions.silent = true;
            peerOptions.onDropped = [](std::size_t n) { report("event=peer_dropped length=" + std::to_string(n)); };
            break;
        case kDevice: {
            FakeDevice device;
            if (!parseDevice(arg, device))
                return usage();
            serverOptions.devices.push_back(device);
            break;
        }
        default:
            return usage();
        }
    }
    if (fd < 0 || !haveClient || optind != argc)
        return usage();

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    serverOptions.addresses = {"127.0.0.1"};
    FakeServer server(serverOptions);
    server.setObserver([](const FakeServer::Received& r) {
        report("event=peer_recv type=" + std::to_string(r.message.type) +
               " length=" + std::to_string(r.message.payload.size()));
    });
    if (!server.start()) {
        std::fprintf(stderr, "skyreach_peer: %s\n", server.lastError().c_str());
        return 1;
    }
    peerOptions.relayPort = server.port();
    SkyReachTestPeer peer(fd, client, peerOptions);
    if (!peer.start())
        return 1;
    report("event=peer_listening");
    std::thread watcher([&] {
        if (peer.waitOpen(std::chrono::hours(1)))
            report("event=peer_open");
        if (peer.waitEnded(std::chrono::hours(1))) {
            std::string errors;
            for (const std::string& e : peer.errors())
                errors += (errors.empty() ? "" : ";") + e;
            report("event=peer_ended errors=" + std::to_string(peer.errors().size()));
            if (!errors.empty())
                std::fprintf(stderr, "skyreach_peer: %s\n", errors.c_str());
        }
    });
    int sig = 0;
    sigwait(&stopSignals, &sig);
    peer.stop();
    server.stop();
    // The watcher may still wait for an end that now cannot come.
    watcher.detach();
    std::_Exit(0);
}
