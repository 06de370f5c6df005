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
//               [--bind-result N] [--disk-image PATH] [--error-text S]
//               [--flood-devices] [--flood-type T] [--password-digest HEX]
//               [--close-after-first-bind]
//
// A simulated device (FUNCTION "loopback", the default; "iso-echo", the
// loopback device whose isochronous in packets give back its out packets;
// "serial" for a CDC-ACM serial port; "storage" for a USB stick whose RAM
// disk starts as the --disk-image file, 1 MiB of zeros without one) is
// listed like --device and served behind the wire
// protocol: use and stop-using requests are answered, transfers reach the
// device, and each use or stop-using answer is followed by the device's
// record, in use by the client or free again, as a server reports it. On
// stop, a line "SCSI <opcode>*<times>..." per storage device counts the
// commands its disk was sent.
// --bind-result gives the result of every use request (1, the default,
// binds; anything else refuses, and no record follows). --error-text sends a
// server error with that text (escapes \n and \r become line feed and carriage
// return) after the device list.
// --flood-devices follows the configured records with records of new
// devices without end (addresses from 100000 up, as fast as the client takes
// them), printing "FLOODED <n>" after every 10,000, until the client goes.
// --flood-type T follows them with header-only messages of type T without
// end instead, printing "FLOODED <n>" likewise.
// --password-digest HEX protects the devices: a use is refused (-7) until a
// MSG_DEVICE_PASSWORD with that digest came (answered MSG_DEVICE_PASSWORD_ACK);
// any other password is answered with the bind result -8.
// --close-after-first-bind closes the first session right after its first
// bind answer, while the client may still have that answer queued.

#include "support/FakeServer.h"
#include "support/FakeUsbHost.h"
#include "support/SimulatedUsbDevice.h"

#include "base/ByteWriter.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <getopt.h>
#include <iterator>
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
    else if (function == "storage")
        d.function = SimulatedUsbDevice::Function::MassStorage;
    else if (function == "iso-echo")
        d.isoEcho = true;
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
    const bool storage = function == "storage";
    r.numInterfacesInFirstConfiguration = storage ? 1 : 2;
    r.firstInterfaceClass = function == "serial" ? 0x02 : storage ? 0x08 : 0xff;
    r.firstInterfaceSubClass = function == "serial" ? 0x02 : storage ? 0x06 : 0;
    return true;
}

// The RAM disk of the storage devices: the image file's bytes, at most 64 MiB.
bool loadDiskImage(const std::string& path, std::vector<std::uint8_t>& disk)
{
    constexpr std::size_t kLimit = 64u << 20;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    disk.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return disk.size() <= kLimit;
}

// The simulated devices and their host; they outlive the server's sessions.
struct SimulatedHosting {
    std::vector<std::unique_ptr<SimulatedUsbDevice>> devices;
    std::unique_ptr<FakeUsbHost> host;
};

// "\n" and "\r" in a command-line text become the control characters.
std::string unescape(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == 'n' || text[i + 1] == 'r')) {
            out += text[i + 1] == 'n' ? '\n' : '\r';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

void sendErrorAfterDevices(FakeServer& server, const std::string& text)
{
    constexpr std::uint8_t kServerError = 24;
    FakeServer::Handler ready = server.handler(kFakeClientReady);
    server.setHandler(kFakeClientReady, [ready, text](FakeServer::Session& s, const FakeMessage& m) {
        ready(s, m);
        FakeMessage error;
        error.type = kServerError;
        error.payload.assign(text.begin(), text.end());
        error.payload.push_back(0);
        s.send(error);
    });
}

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

// One line per storage device at the end: "SCSI <opcode>x<times> ...", the
// commands its disk was sent.
void printScsiCommands(const SimulatedHosting& hosting)
{
    for (const auto& device : hosting.devices) {
        if (device->options().function != SimulatedUsbDevice::Function::MassStorage)
            continue;
        std::printf("SCSI");
        for (const auto& [opcode, times] : device->scsiCommandsSeen())
            std::printf(" %02x*%zu", opcode, times);
        std::printf("\n");
    }
    std::fflush(stdout);
}

// The flood of --flood-devices on the session's reader thread.
void floodDevices(FakeServer& server, FakeServer::Session& session, const FakeMessage& ready, std::mutex& outLock)
{
    server.handleClientReady(session, ready);
    FakeDevice device;
    device.product = "Flood";
    device.deviceState = 1;
    FakeMessage report;
    report.type = kFakeDeviceEvent;
    for (std::uint32_t n = 1;; ++n) {
        device.address = 100000 + n;
        device.deviceSerial = "FLOOD-" + std::to_string(n);
        report.address = device.address;
        report.payload = device.encode();
        if (!session.send(report))
            return;
        if (n % 10000 == 0) {
            std::lock_guard<std::mutex> lock(outLock);
            std::printf("FLOODED %u\n", n);
            std::fflush(stdout);
        }
    }
}

// The flood of --flood-type on the session's reader thread.
void floodType(FakeServer& server, FakeServer::Session& session, const FakeMessage& ready, std::uint8_t type,
               std::mutex& outLock)
{
    server.handleClientReady(session, ready);
    FakeMessage message;
    message.type = type;
    for (std::uint32_t n = 1;; ++n) {
        if (!session.send(message))
            return;
        if (n % 10000 == 0) {
            std::lock_guard<std::mutex> lock(outLock);
            std::printf("FLOODED %u\n", n);
            std::fflush(stdout);
        }
    }
}

void sendBindResult(FakeServer::Session& session, std::uint32_t address, std::int32_t result)
{
    FakeMessage answer;
    answer.type = FakeUsbHost::kBindAck;
    answer.address = address;
    ByteWriter w;
    w.u32le(static_cast<std::uint32_t>(result));
    answer.payload = w.take();
    session.send(answer);
}

void protectWithPassword(FakeServer& server, const std::string& digestHex)
{
    constexpr std::uint8_t kPasswordAck = 67;
    auto unlocked = std::make_shared<std::atomic<bool>>(false);
    FakeServer::Handler use = server.handler(kFakeUseDevice);
    server.setHandler(kFakeUseDevice, [use, unlocked](FakeServer::Session& s, const FakeMessage& m) {
        if (!unlocked->load())
            sendBindResult(s, m.address, -7);
        else if (use)
            use(s, m);
    });
    server.setHandler(kFakeDevicePassword, [digestHex, unlocked](FakeServer::Session& s, const FakeMessage& m) {
        const auto request = FakePasswordRequest::parse(m.payload);
        if (!request || request->digestHex != digestHex) {
            sendBindResult(s, m.address, -8);
            return;
        }
        unlocked->store(true);
        FakeMessage ack;
        ack.type = kPasswordAck;
        ack.address = m.address;
        s.send(ack);
    });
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
                         "[--bind-result N] [--disk-image PATH] [--error-text S] [--flood-devices] [--flood-type T] "
                         "[--password-digest HEX] "
                         "[--close-after-first-bind]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    enum {
        kListen = 1,
        kPort,
        kPortFile,
        kVersion,
        kName,
        kSerial,
        kHostname,
        kHelloLength,
        kDevice,
        kNoPing,
        kCompression,
        kCompressionLimit,
        kMisbehave,
        kSimulated,
        kBindResult,
        kDiskImage,
        kErrorText,
        kFlood,
        kFloodType,
        kPassword,
        kCloseAfterFirstBind
    };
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
        {"disk-image", required_argument, nullptr, kDiskImage},
        {"error-text", required_argument, nullptr, kErrorText},
        {"flood-devices", no_argument, nullptr, kFlood},
        {"flood-type", required_argument, nullptr, kFloodType},
        {"password-digest", required_argument, nullptr, kPassword},
        {"close-after-first-bind", no_argument, nullptr, kCloseAfterFirstBind},
        {nullptr, 0, nullptr, 0},
    };

    FakeServer::Options options;
    options.addresses.clear();
    std::string portFile;
    std::vector<SimulatedEntry> simulated;
    std::int32_t bindResult = 1;
    std::vector<std::uint8_t> disk(1u << 20, 0);
    std::string errorText;
    bool flood = false;
    int floodedType = -1;
    std::string password;
    bool closeAfterFirstBind = false;
    for (int c; (c = getopt_long(argc, argv, "", longOptions, nullptr)) != -1;) {
        const std::string arg = optarg ? optarg : "";
        switch (c) {
        case kListen:
            options.addresses.push_back(arg);
            break;
        case kPort:
            options.port = static_cast<std::uint16_t>(std::atoi(arg.c_str()));
            break;
        case kPortFile:
            portFile = arg;
            break;
        case kVersion:
            options.hello.protocolVersion = static_cast<std::uint8_t>(std::atoi(arg.c_str()));
            break;
        case kName:
            options.hello.serverName = arg;
            break;
        case kSerial:
            options.hello.serverSerial = arg;
            break;
        case kHostname:
            options.hello.hostname = arg;
            break;
        case kHelloLength:
            options.hello.payloadLength = static_cast<std::size_t>(std::atoi(arg.c_str()));
            break;
        case kDevice: {
            FakeDevice device;
            if (!parseDevice(arg, device))
                return usage();
            options.devices.push_back(device);
            break;
        }
        case kNoPing:
            options.answerPings = false;
            break;
        case kCompression:
            if (!parseCompression(arg, options.compression))
                return usage();
            break;
        case kCompressionLimit:
            options.compressionLimit = static_cast<std::uint32_t>(std::atoi(arg.c_str()));
            break;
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
        case kBindResult:
            bindResult = static_cast<std::int32_t>(std::strtol(arg.c_str(), nullptr, 10));
            break;
        case kDiskImage:
            if (!loadDiskImage(arg, disk)) {
                std::fprintf(stderr, "fake_server: cannot use %s as a disk image\n", arg.c_str());
                return 2;
            }
            break;
        case kErrorText:
            errorText = unescape(arg);
            break;
        case kFlood:
            flood = true;
            break;
        case kFloodType:
            floodedType = std::atoi(arg.c_str()) & 0xff;
            break;
        case kPassword:
            password = arg;
            break;
        case kCloseAfterFirstBind:
            closeAfterFirstBind = true;
            break;
        default:
            return usage();
        }
    }
    if (optind != argc)
        return usage();
    if (options.addresses.empty())
        options.addresses.push_back("127.0.0.1");
    for (SimulatedEntry& entry : simulated)
        if (entry.device.function == SimulatedUsbDevice::Function::MassStorage)
            entry.device.disk = disk;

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
    if (!errorText.empty())
        sendErrorAfterDevices(server, errorText);
    if (!password.empty())
        protectWithPassword(server, password);
    if (flood)
        server.setHandler(kFakeClientReady,
                          [&](FakeServer::Session& s, const FakeMessage& m) { floodDevices(server, s, m, outLock); });
    else if (floodedType >= 0)
        server.setHandler(kFakeClientReady, [&](FakeServer::Session& s, const FakeMessage& m) {
            floodType(server, s, m, static_cast<std::uint8_t>(floodedType), outLock);
        });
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
    printScsiCommands(hosting);
    return 0;
}
