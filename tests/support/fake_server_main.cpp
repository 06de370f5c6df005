// The fake USB server as a program, for whole-program tests. Listens until
// SIGTERM or SIGINT; prints "LISTENING <port>" once it accepts clients (and
// writes the port to --port-file), then one "RECV" line per message it
// receives.
//
//   fake_server [--listen ADDR]... [--port N] [--port-file PATH]
//               [--protocol-version N] [--server-name S] [--serial S]
//               [--hostname S] [--hello-length N]
//               [--device VID:PID:ADDRESS[:PRODUCT[:STATE]]]...
//               [--no-ping-answer] [--compression never|auto|always]
//               [--compression-limit N]
//               [--misbehave garbage|oversize-frame|truncated-hello|silence]
//               [--simulated-device VID:PID:ADDRESS[:FUNCTION[:MANUFACTURER[:PRODUCT[:SERIAL]]]]]...
//               [--bind-result N] [--close-after-first-bind]
//
// A simulated device (FUNCTION "loopback", the default, or "serial" for a
// CDC-ACM serial port) is listed like --device and served behind the wire
// protocol: use and stop-using requests are answered, transfers reach the
// device, and each use or stop-using answer is followed by the device's
// record, in use by the client or free again, as a server reports it.
// --bind-result gives the result of every use request (1, the default,
// binds; anything else refuses, and no record follows).
// --close-after-first-bind closes the first session right after its first
// bind answer, while the client may still have that answer queued.

#include "support/FakeServer.h"
#include "support/FakeUsbHost.h"
#include "support/SimulatedUsbDevice.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <getopt.h>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

namespace {

bool parseDevice(const std::string& text, FakeDevice& device)
{
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, ':');)
        parts.push_back(part);
    if (parts.size() < 3)
        return false;
    char* end = nullptr;
    device.idVendor = static_cast<std::uint16_t>(std::strtoul(parts[0].c_str(), &end, 16));
    device.idProduct = static_cast<std::uint16_t>(std::strtoul(parts[1].c_str(), &end, 16));
    device.address = static_cast<std::uint32_t>(std::strtoul(parts[2].c_str(), &end, 10));
    if (parts.size() > 3)
        device.product = parts[3];
    if (parts.size() > 4)
        device.deviceState = static_cast<std::uint8_t>(std::strtoul(parts[4].c_str(), &end, 10));
    return true;
}

struct SimulatedEntry {
    FakeDevice record;
    SimulatedUsbDevice::Options device;
};

bool parseSimulated(const std::string& text, SimulatedEntry& entry)
{
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, ':');)
        parts.push_back(part);
    if (parts.size() < 3)
        return false;
    SimulatedUsbDevice::Options& d = entry.device;
    d.vendorId = static_cast<std::uint16_t>(std::strtoul(parts[0].c_str(), nullptr, 16));
    d.productId = static_cast<std::uint16_t>(std::strtoul(parts[1].c_str(), nullptr, 16));
    const std::string function = parts.size() > 3 ? parts[3] : "loopback";
    if (function == "serial")
        d.function = SimulatedUsbDevice::Function::SerialPort;
    else if (function != "loopback")
        return false;
    if (parts.size() > 4)
        d.manufacturer = parts[4];
    if (parts.size() > 5)
        d.product = parts[5];
    if (parts.size() > 6)
        d.serial = parts[6];
    FakeDevice& r = entry.record;
    r.idVendor = d.vendorId;
    r.idProduct = d.productId;
    r.address = static_cast<std::uint32_t>(std::strtoul(parts[2].c_str(), nullptr, 10));
    r.vendor = d.manufacturer;
    r.product = d.product;
    r.deviceSerial = d.serial;
    r.deviceState = 1; // present, free
    r.numInterfacesInFirstConfiguration = 2;
    r.firstInterfaceClass = function == "serial" ? 0x02 : 0xff;
    r.firstInterfaceSubClass = function == "serial" ? 0x02 : 0;
    return true;
}

// The simulated devices and their host; they outlive the server's sessions.
struct SimulatedHosting {
    std::vector<std::unique_ptr<SimulatedUsbDevice>> devices;
    std::unique_ptr<FakeUsbHost> host;
};

void hostSimulatedDevices(FakeServer& server, const std::vector<SimulatedEntry>& entries, const FakeHello& hello,
                          std::int32_t bindResult, bool closeAfterFirstBind, SimulatedHosting& hosting)
{
    if (entries.empty())
        return;
    FakeUsbHost::Options hostOptions;
    hostOptions.fullBindAnswer = true;
    hostOptions.deviceName = entries.front().device.product;
    hosting.host = std::make_unique<FakeUsbHost>(server, hostOptions);
    for (const SimulatedEntry& entry : entries) {
        hosting.devices.push_back(std::make_unique<SimulatedUsbDevice>(entry.device));
        hosting.host->addDevice(entry.record.address, *hosting.devices.back());
    }
    hosting.host->setBindResult(bindResult);
    hosting.host->install();
    // The device's record follows each answer: in use by this client (the
    // connection's id in the bound field) after a use, free after a stop.
    for (const std::uint8_t type :
         {std::uint8_t(FakeUsbHost::kUseDevice), std::uint8_t(FakeUsbHost::kStopUsingDevice)}) {
        FakeServer::Handler answer = server.handler(type);
        const bool use = type == FakeUsbHost::kUseDevice;
        auto closed = std::make_shared<std::atomic<bool>>(false);
        server.setHandler(type, [answer, use, entries, bindResult, closeAfterFirstBind, closed,
                                 uuid = hello.uuid](FakeServer::Session& s, const FakeMessage& m) {
                              answer(s, m);
                              if (use && bindResult != 1)
                                  return; // refused: the device stays as it was
                              if (use && closeAfterFirstBind && s.id() == 1 && !closed->exchange(true)) {
                                  s.close();
                                  return;
                              }
                              for (const SimulatedEntry& entry : entries) {
                                  if (entry.record.address != m.address)
                                      continue;
                                  FakeDevice record = entry.record;
                                  if (use) {
                                      record.deviceState = 3;
                                      record.boundConnectionUUID = uuid;
                                      record.clientId = "bcvm-client";
                                  }
                                  FakeMessage report;
                                  report.type = kFakeDeviceEvent;
                                  report.address = record.address;
                                  report.payload = record.encode();
                                  s.send(report);
                              }
                          });
    }
}

bool parseMisbehaviour(const std::string& text, FakeServer::Misbehaviour& out)
{
    using M = FakeServer::Misbehaviour;
    if (text == "garbage")
        out = M::Garbage;
    else if (text == "oversize-frame")
        out = M::OversizeFrame;
    else if (text == "truncated-hello")
        out = M::TruncatedHello;
    else if (text == "silence")
        out = M::Silence;
    else
        return false;
    return true;
}

bool parseCompression(const std::string& text, FakeCodec::Compression& out)
{
    if (text == "never")
        out = FakeCodec::Compression::Never;
    else if (text == "auto")
        out = FakeCodec::Compression::Auto;
    else if (text == "always")
        out = FakeCodec::Compression::Always;
    else
        return false;
    return true;
}

int usage()
{
    std::fprintf(stderr, "usage: fake_server [--listen ADDR]... [--port N] [--port-file PATH] "
                         "[--protocol-version N] [--server-name S] [--serial S] [--hostname S] "
                         "[--hello-length N] [--device VID:PID:ADDRESS[:PRODUCT[:STATE]]]... "
                         "[--no-ping-answer] [--compression never|auto|always] [--compression-limit N] "
                         "[--misbehave garbage|oversize-frame|truncated-hello|silence] "
                         "[--simulated-device VID:PID:ADDRESS[:FUNCTION[:MANUFACTURER[:PRODUCT[:SERIAL]]]]] "
                         "[--bind-result N] [--close-after-first-bind]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    enum { kListen = 1, kPort, kPortFile, kVersion, kName, kSerial, kHostname, kHelloLength, kDevice, kNoPing,
           kCompression, kCompressionLimit, kMisbehave, kSimulated, kBindResult, kCloseAfterFirstBind };
    static const option longOptions[] = {
        {"listen", required_argument, nullptr, kListen},
        {"port", required_argument, nullptr, kPort},
        {"port-file", required_argument, nullptr, kPortFile},
        {"protocol-version", required_argument, nullptr, kVersion},
        {"server-name", required_argument, nullptr, kName},
        {"serial", required_argument, nullptr, kSerial},
        {"hostname", required_argument, nullptr, kHostname},
        {"hello-length", required_argument, nullptr, kHelloLength},
        {"device", required_argument, nullptr, kDevice},
        {"no-ping-answer", no_argument, nullptr, kNoPing},
        {"compression", required_argument, nullptr, kCompression},
        {"compression-limit", required_argument, nullptr, kCompressionLimit},
        {"misbehave", required_argument, nullptr, kMisbehave},
        {"simulated-device", required_argument, nullptr, kSimulated},
        {"bind-result", required_argument, nullptr, kBindResult},
        {"close-after-first-bind", no_argument, nullptr, kCloseAfterFirstBind},
        {nullptr, 0, nullptr, 0},
    };

    FakeServer::Options options;
    options.addresses.clear();
    std::string portFile;
    std::vector<SimulatedEntry> simulated;
    std::int32_t bindResult = 1;
    bool closeAfterFirstBind = false;
    for (int c; (c = getopt_long(argc, argv, "", longOptions, nullptr)) != -1;) {
        const std::string arg = optarg ? optarg : "";
        switch (c) {
        case kListen: options.addresses.push_back(arg); break;
        case kPort: options.port = static_cast<std::uint16_t>(std::atoi(arg.c_str())); break;
        case kPortFile: portFile = arg; break;
        case kVersion: options.hello.protocolVersion = static_cast<std::uint8_t>(std::atoi(arg.c_str())); break;
        case kName: options.hello.serverName = arg; break;
        case kSerial: options.hello.serverSerial = arg; break;
        case kHostname: options.hello.hostname = arg; break;
        case kHelloLength: options.hello.payloadLength = static_cast<std::size_t>(std::atoi(arg.c_str())); break;
        case kDevice: {
            FakeDevice device;
            if (!parseDevice(arg, device))
                return usage();
            options.devices.push_back(device);
            break;
        }
        case kNoPing: options.answerPings = false; break;
        case kCompression:
            if (!parseCompression(arg, options.compression))
                return usage();
            break;
        case kCompressionLimit: options.compressionLimit = static_cast<std::uint32_t>(std::atoi(arg.c_str())); break;
        case kMisbehave:
            if (!parseMisbehaviour(arg, options.misbehaviour))
                return usage();
            break;
        case kSimulated: {
            SimulatedEntry entry;
            if (!parseSimulated(arg, entry))
                return usage();
            options.devices.push_back(entry.record);
            simulated.push_back(entry);
            break;
        }
        case kBindResult: bindResult = static_cast<std::int32_t>(std::strtol(arg.c_str(), nullptr, 10)); break;
        case kCloseAfterFirstBind: closeAfterFirstBind = true; break;
        default: return usage();
        }
    }
    if (optind != argc)
        return usage();
    if (options.addresses.empty())
        options.addresses.push_back("127.0.0.1");

    // Blocked before any thread starts, so only sigwait below sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    FakeServer server(options);
    std::mutex outLock;
    server.setObserver([&](const FakeServer::Received& r) {
        std::lock_guard<std::mutex> lock(outLock);
        std::printf("RECV session=%d type=%u address=%u length=%zu compressed=%d\n", r.session, r.message.type,
                    r.message.address, r.message.payload.size(), r.compressed ? 1 : 0);
        std::fflush(stdout);
    });
    SimulatedHosting hosting;
    hostSimulatedDevices(server, simulated, options.hello, bindResult, closeAfterFirstBind, hosting);
    if (!server.start()) {
        std::fprintf(stderr, "fake_server: %s\n", server.lastError().c_str());
        return 1;
    }
    if (!portFile.empty()) {
        // Written under another name and renamed, so a reader never sees half a number.
        const std::string tmp = portFile + ".tmp";
        std::ofstream(tmp) << server.port() << "\n";
        std::rename(tmp.c_str(), portFile.c_str());
    }
    {
        std::lock_guard<std::mutex> lock(outLock);
        std::printf("LISTENING %u\n", server.port());
        std::fflush(stdout);
    }
    int sig = 0;
    sigwait(&stopSignals, &sig);
    server.stop();
    return 0;
}
