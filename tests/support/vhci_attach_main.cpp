// Attaches a simulated USB serial port (CDC-ACM) straight to the running
// kernel's vhci_hcd, without the client: one end of a socket pair goes to the
// controller's attach file, and this program serves usbip on the other end
// with a SimulatedUsbDevice until the kernel closes the socket (detach) or
// SIGTERM/SIGINT arrives. The real-kernel test uses it to check the simulated
// device and the guest's class driver on their own, apart from the client.
// Prints "ATTACHED port=<n>" once the kernel has taken the socket, and
// "DETACHED" when the kernel has let it go.
//
//   vhci_attach [--vid HEX] [--pid HEX] [--manufacturer S] [--product S] [--serial S]

#include "base/ByteReader.h"
#include "base/ByteWriter.h"
#include "driver/UsbipProtocol.h"
#include "support/FdIo.h"
#include "support/SimulatedUsbDevice.h"
#include "support/UsbipMessages.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <getopt.h>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

const char* const kController = "/sys/devices/platform/vhci_hcd.0";
constexpr std::uint32_t kDeviceId = (1u << 16) | 2u; // bus 1, device 2: any number the kernel keeps
constexpr std::uint32_t kHighSpeed = 3;

// The first free high-speed port of the first status file, or -1.
int freeHighSpeedPort()
{
    std::ifstream f(std::string(kController) + "/status");
    std::string line;
    std::getline(f, line); // column heads
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string hub, port, status;
        in >> hub >> port >> status;
        if (hub == "hs" && status == "004")
            return std::atoi(port.c_str());
    }
    return -1;
}

// The device side of usbip on one socket. run() reads requests on the
// calling thread; held transfers complete from later requests on that same
// thread, so replies are written from it alone (the write lock keeps it so).
class Responder {
public:
    Responder(int fd, SimulatedUsbDevice& device) : fd_(fd), device_(device)
    {
        device_.setCompletionHandler([this](std::uint64_t tag, const UsbTransferResult& r) { reply(tag, r); });
    }

    // Serves requests until the kernel closes its end or sends garbage.
    void run()
    {
        for (;;) {
            std::uint8_t raw[usbip::kHeaderSize];
            if (!readAll(fd_, raw, sizeof raw))
                return;
            ByteReader in(raw, sizeof raw);
            usbip::Header h;
            if (!usbip::parseHeader(in, h) || !usbip::checkRequest(h).empty())
                return;
            if (h.base.command == usbip::CMD_UNLINK) {
                const bool held = device_.cancel(h.cmdUnlink.seqnum);
                forget(h.cmdUnlink.seqnum);
                // A request already answered is reported with status 0, as a device does.
                send(usbip::buildRetUnlink(base(h, usbip::RET_UNLINK), held ? usbip::kUnlinkedStatus : 0));
                continue;
            }
            if (h.base.command != usbip::CMD_SUBMIT || usbip::requestDescriptorLength(h) != 0)
                return; // the serial port has no isochronous endpoint: the kernel sends none
            std::vector<std::uint8_t> out(usbip::requestDataLength(h));
            if (!out.empty() && !readAll(fd_, out.data(), out.size()))
                return;
            submit(h, out);
        }
    }

private:
    static usbip::HeaderBasic base(const usbip::Header& h, std::uint32_t command)
    {
        usbip::HeaderBasic b = h.base;
        b.command = command;
        return b;
    }

    void submit(const usbip::Header& h, const std::vector<std::uint8_t>& out)
    {
        const bool in = h.base.direction == usbip::DIR_IN;
        if (h.base.ep == 0) {
            UsbTransferResult r = device_.handleControl(usbip::SetupPacket::fromBytes(h.cmdSubmit.setup), out);
            remember(h);
            reply(h.base.seqnum, r);
            return;
        }
        const auto endpoint = static_cast<std::uint8_t>(h.base.ep | (in ? 0x80 : 0));
        remember(h);
        std::optional<UsbTransferResult> r =
            device_.submit(h.base.seqnum, endpoint, out, in ? h.cmdSubmit.transferBufferLength : 0);
        if (r)
            reply(h.base.seqnum, *r);
    }

    void remember(const usbip::Header& h)
    {
        std::lock_guard<std::mutex> lock(lock_);
        pending_.push_back(h.base);
    }

    void forget(std::uint32_t seqnum)
    {
        std::lock_guard<std::mutex> lock(lock_);
        std::erase_if(pending_, [&](const usbip::HeaderBasic& b) { return b.seqnum == seqnum; });
    }

    void reply(std::uint64_t tag, const UsbTransferResult& r)
    {
        usbip::HeaderBasic b;
        {
            std::lock_guard<std::mutex> lock(lock_);
            auto it = std::find_if(pending_.begin(), pending_.end(),
                                   [&](const usbip::HeaderBasic& p) { return p.seqnum == tag; });
            if (it == pending_.end())
                return; // unlinked meanwhile
            b = *it;
            pending_.erase(it);
        }
        b.command = usbip::RET_SUBMIT;
        usbip::RetSubmit body;
        body.status = r.status;
        body.actualLength = r.actualLength;
        const bool in = b.direction == usbip::DIR_IN;
        send(usbip::buildRetSubmit(b, body,
                                   in ? std::span<const std::uint8_t>(r.data) : std::span<const std::uint8_t>()));
    }

    void send(const std::vector<std::uint8_t>& bytes)
    {
        std::lock_guard<std::mutex> lock(writeLock_);
        writeAll(fd_, bytes.data(), bytes.size());
    }

    const int fd_;
    SimulatedUsbDevice& device_;
    std::mutex lock_;
    std::vector<usbip::HeaderBasic> pending_;
    std::mutex writeLock_;
};

int usage()
{
    std::fprintf(stderr, "usage: vhci_attach [--vid HEX] [--pid HEX] [--manufacturer S] [--product S] [--serial S]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    SimulatedUsbDevice::Options options;
    options.function = SimulatedUsbDevice::Function::SerialPort;
    enum { kVid = 1, kPid, kManufacturer, kProduct, kSerial };
    static const option longOptions[] = {
        {"vid", required_argument, nullptr, kVid},
        {"pid", required_argument, nullptr, kPid},
        {"manufacturer", required_argument, nullptr, kManufacturer},
        {"product", required_argument, nullptr, kProduct},
        {"serial", required_argument, nullptr, kSerial},
        {nullptr, 0, nullptr, 0},
    };
    for (int c; (c = getopt_long(argc, argv, "", longOptions, nullptr)) != -1;) {
        switch (c) {
        case kVid:
            options.vendorId = static_cast<std::uint16_t>(std::strtoul(optarg, nullptr, 16));
            break;
        case kPid:
            options.productId = static_cast<std::uint16_t>(std::strtoul(optarg, nullptr, 16));
            break;
        case kManufacturer:
            options.manufacturer = optarg;
            break;
        case kProduct:
            options.product = optarg;
            break;
        case kSerial:
            options.serial = optarg;
            break;
        default:
            return usage();
        }
    }
    if (optind != argc)
        return usage();

    const int port = freeHighSpeedPort();
    if (port < 0) {
        std::fprintf(stderr, "vhci_attach: no free high-speed port in %s/status\n", kController);
        return 1;
    }
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        std::fprintf(stderr, "vhci_attach: socketpair: %s\n", std::strerror(errno));
        return 1;
    }
    {
        // The kernel takes its own reference to fds[1] during the write.
        std::ofstream attach(std::string(kController) + "/attach");
        attach << port << ' ' << fds[1] << ' ' << kDeviceId << ' ' << kHighSpeed;
        attach.flush();
        if (!attach) {
            std::fprintf(stderr, "vhci_attach: writing the attach line failed: %s\n", std::strerror(errno));
            return 1;
        }
    }
    ::close(fds[1]);
    std::printf("ATTACHED port=%d\n", port);
    std::fflush(stdout);

    SimulatedUsbDevice device(options);
    Responder responder(fds[0], device);
    responder.run();
    device.setCompletionHandler(nullptr);
    ::close(fds[0]);
    std::printf("DETACHED\n");
    std::fflush(stdout);
    return 0;
}
