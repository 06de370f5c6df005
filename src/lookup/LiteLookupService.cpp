#include "lookup/LiteLookupService.h"

#include "base/LocalizedStrings.h"
#include "connection/TCPTransport.h"
#include "events/EventBus.h"
#include "host/Application.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/log.h>

std::atomic<bool> LiteLookupService::showSearchingStatus{false};

namespace {

wxString outsideText(const std::string& s)
{
    // FromUTF8 yields an empty string for invalid input, which is how the fallback below detects
    // it: a lone byte 0xE9 is not UTF-8 and comes out as "é".
    wxString text = wxString::FromUTF8(s.data(), s.size());
    // Not UTF-8: keep the bytes as Latin-1 rather than losing the text.
    if (text.empty() && !s.empty())
        text = wxString(s.data(), wxConvISO8859_1, s.size());
    return text;
}

bool setIntOption(int fd, int level, int option, int value)
{
    return ::setsockopt(fd, level, option, &value, sizeof value) == 0;
}

// The multicast TTL and loop options are passed as a single byte, the traditional type for them on
// BSD-style socket interfaces, hence a helper apart from setIntOption.
bool setByteOption(int fd, int level, int option, unsigned char value)
{
    return ::setsockopt(fd, level, option, &value, sizeof value) == 0;
}

// One socket for an interface address, or -1 when it cannot be used.
int openInterfaceSocket(in_addr address, std::uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0)
        return -1;
    // Every interface gets its own socket bound to the same wildcard address. With a fixed port,
    // the second bind would fail without these options, as it could when another mDNS program on
    // the host holds the port.
    setIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    setIntOption(fd, SOL_SOCKET, SO_REUSEPORT, 1);
    // A TTL of 1 keeps the question on the local link; loopback lets a server on this same host
    // hear it.
    setByteOption(fd, IPPROTO_IP, IP_MULTICAST_TTL, 1);
    setByteOption(fd, IPPROTO_IP, IP_MULTICAST_LOOP, 1);
    ip_mreq membership{};
    ::inet_pton(AF_INET, LiteLookupService::kMdnsGroup, &membership.imr_multiaddr);
    // Joins the group on this interface alone. An interface that cannot join is skipped, and the
    // descriptor is closed here because the caller only sees -1.
    membership.imr_interface = address;
    if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
        ::close(fd);
        return -1;
    }
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &address, sizeof address);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    // Port 0 lets the kernel pick a free port, which sendQuestion later recognises as not being
    // the mDNS port.
    local.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        return -1;
    }
    // Non-blocking, because poll can report a socket whose datagram is then dropped; a blocking
    // recvfrom would hang the search and whoever joins it.
    int flags = ::fcntl(fd, F_GETFL, 0);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    return fd;
}

} // namespace

// The idle limit wraps: a setting of 260 gives 4, and 256 gives 0, which ends a search after its
// first pass. The search is started last because the worker reads the members set before it.
LiteLookupService::LiteLookupService(Application* app, const wxString& serviceName, const wxString& serviceDescription,
                                     const wxString& type, const Options& opts)
    : LookupService(app, serviceName, serviceDescription), serviceType(type.utf8_str().data()), options(opts)
{
    // Kept modulo 256, as the setting is stored in one byte.
    idleLimit = static_cast<std::uint8_t>(application->readInt("/General/BonjourLookupTimeout", 4) & 0xFF);
    if (eventTarget()) {
        eventTarget()->Bind(wxEVT_THREAD, &LiteLookupService::handleShowSearchingStatus, this,
                            EVENT_SHOW_SEARCHING_STATUS);
        statusBound_ = true;
    }
    if (application->readBool("/General/AutoFind", options.autoFindDefault))
        start();
}

LiteLookupService::LiteLookupService(Application* app, const wxString& serviceName, const wxString& serviceDescription,
                                     const wxString& type)
    : LiteLookupService(app, serviceName, serviceDescription, type, Options())
{
}

LiteLookupService::~LiteLookupService()
{
    // The owner stops the service first; a search still running here is
    // ended and joined so that it never outlives the object.
    std::lock_guard<std::mutex> guard(lock);
    // Must be set before joining, otherwise the join lasts until the search runs out by itself.
    stopRequested = true;
    joinSearch();
}

void LiteLookupService::unbindEvents()
{
    // statusBound_ makes a repeated call harmless and skips the unbinding when the constructor
    // found no event target.
    if (statusBound_ && eventTarget())
        eventTarget()->Unbind(wxEVT_THREAD, &LiteLookupService::handleShowSearchingStatus, this,
                              EVENT_SHOW_SEARCHING_STATUS);
    statusBound_ = false;
    LookupService::unbindEvents();
}

void LiteLookupService::start()
{
    std::lock_guard<std::mutex> guard(lock);
    if (!stopped)
        return;
    if (!startSearch())
        return;
    stopped = 0;
    wxLogMessage("Auto-find (%s) on", name);
}

void LiteLookupService::stop()
{
    std::lock_guard<std::mutex> guard(lock);
    if (stopped)
        return;
    // The worker looks at this flag once per pass, so the join can take about one poll timeout,
    // and the lock is held meanwhile.
    stopRequested = true;
    joinSearch();
    wxLogMessage("Auto-find (%s) stopped", name);
    stopped = 1;
}

void LiteLookupService::refresh()
{
    // With auto-find switched off in the settings, a refresh leaves a running search alone; only
    // stop ends it.
    if (!application->readBool("/General/AutoFind", options.autoFindDefault))
        return;
    std::lock_guard<std::mutex> guard(lock);
    // A refresh never turns a stopped browser on.
    if (stopped)
        return;
    stopRequested = true;
    // The old worker has to be gone before startSearch resets stopRequested, or it could miss the
    // request and run on beside the new one.
    joinSearch();
    startSearch();
}

bool LiteLookupService::isRunning()
{
    std::lock_guard<std::mutex> guard(lock);
    return !stopped;
}

bool LiteLookupService::startSearch()
{
    stopRequested = false;
    const ThreadStart started = worker.start([this] { lookupThreadRoutine(); });
    if (!started)
        wxLogError("Auto-find (%s) cannot search: no thread for it (%s)", name, started.refusal.c_str());
    return static_cast<bool>(started);
}

void LiteLookupService::joinSearch()
{
    worker.join();
}

void LiteLookupService::handleShowSearchingStatus(wxThreadEvent&)
{
    // Not passed on: the flag serves both browsers.
    showSearchingStatus = true;
}

std::vector<int> LiteLookupService::open_client_sockets(std::uint16_t port)
{
    std::vector<int> sockets;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        wxLogMessage("Unable to get interface addresses for quering mDNS");
        return sockets;
    }
    // Walks addresses, not interfaces: an interface with two IPv4 addresses is tried twice. The
    // cap counts opened sockets only, so skipped or failed entries do not use it up.
    for (ifaddrs* ifa = list; ifa && sockets.size() < kMaxSockets; ifa = ifa->ifa_next) {
        // Entries may carry no address at all, so the null test has to come first.
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET)
            continue;
        in_addr address = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr;
        if (address.s_addr == htonl(INADDR_LOOPBACK))
            continue;
        int fd = openInterfaceSocket(address, port);
        if (fd >= 0)
            sockets.push_back(fd);
    }
    ::freeifaddrs(list);
    return sockets;
}

void LiteLookupService::sendQuestion(const std::vector<int>& sockets)
{
    std::vector<std::uint8_t> plain, unicast;
    // Both forms are built up front, since sockets may differ in which one they need. If either
    // fails nothing is sent.
    if (!MdnsPacket::buildQuery(serviceType, MdnsPacket::kClassIN, plain) ||
        !MdnsPacket::buildQuery(serviceType, MdnsPacket::kClassINUnicastResponse, unicast)) {
        wxLogError("Auto-find (%s): service type %s does not form a question", name, outsideText(serviceType));
        return;
    }
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(kMdnsPort);
    ::inet_pton(AF_INET, kMdnsGroup, &group.sin_addr);
    for (int fd : sockets) {
        sockaddr_in bound{};
        socklen_t len = sizeof bound;
        // Only a socket on the multicast DNS port can take a multicast
        // answer; every other one asks for a unicast answer.
        bool onMdnsPort = ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0 &&
                          bound.sin_family == AF_INET && ntohs(bound.sin_port) == kMdnsPort;
        const std::vector<std::uint8_t>& question = onMdnsPort ? plain : unicast;
        // A failed send is not retried; the socket still listens.
        ::sendto(fd, question.data(), question.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&group), sizeof group);
    }
}

void LiteLookupService::receiveAnswer(int fd, std::vector<std::uint8_t>& buffer)
{
    sockaddr_in6 sender{};
    socklen_t senderLen = sizeof sender;
    ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&sender), &senderLen);
    // Covers an empty datagram as well as errors, including a non-blocking read that finds
    // nothing.
    if (n <= 0)
        return;
    BrowseResult result;
    // Only the n bytes just received are parsed; the buffer is reused and may still hold the tail
    // of a longer, earlier datagram.
    MdnsPacket::parseAnswer(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)), result);
    FoundServer server;
    // An answer without a suitable server for the queried type is dropped silently.
    if (!MdnsPacket::selectServer(result, MdnsPacket::queriedName(serviceType), options.preferIPv6, server))
        return;
    auto* transport = new TCPTransport(-1, application, outsideText(server.host), server.port, server.useTLS);
    // The transport passes to the receiver of the announcement.
    announceServer(transport, outsideText(server.text));
}

void LiteLookupService::lookupThreadRoutine()
{
    if (showSearchingStatus)
        queueString(EVENT_STATUS_MESSAGE, getLocalizedString("PLEASE_WAIT_SEARCHING_HUBS"));
    // Multicast answers arrive only on the mDNS port, so that port is bound only when the setting
    // asks for them; otherwise any free port serves for unicast answers.
    std::uint16_t port = application->readBool("/General/AutoFindMulticastResponse", false) ? kMdnsPort : 0;
    std::vector<int> sockets = open_client_sockets(port);
    if (sockets.empty())
        return;
    sendQuestion(sockets);

    // poll rather than select: descriptors of a busy process may lie beyond
    // what an fd_set can hold.
    std::vector<pollfd> fds;
    for (int fd : sockets)
        fds.push_back(pollfd{fd, POLLIN, 0});
    std::vector<std::uint8_t> buffer(MdnsPacket::kMaxDatagram);
    // Adds up over the whole search and is not reset by an answer: with a limit of 4, silent,
    // answer, silent, silent, silent ends after the fifth pass.
    unsigned idle = 0;
    for (;;) {
        for (auto& p : fds)
            p.revents = 0;
        int ready = ::poll(fds.data(), fds.size(), static_cast<int>(options.passLength.count()));
        // A failed poll counts like a timeout, so repeated errors also bring the search to its
        // end.
        if (ready <= 0) {
            ++idle;
        } else {
            // Takes one datagram per ready socket and pass; any more stay queued and make the next
            // poll return at once. Error states are read too, which collects a pending socket
            // error.
            for (const auto& p : fds)
                if (p.revents & (POLLIN | POLLERR | POLLHUP))
                    receiveAnswer(p.fd, buffer);
        }
        // Tested after the pass, so each search polls at least once, even with a limit of 0.
        if (idle >= idleLimit || stopRequested)
            break;
    }
    for (int fd : sockets)
        ::close(fd);
    // Cleared before the closing text is queued, so whoever sees that text
    // also sees the search marked as done.
    if (showSearchingStatus.exchange(false))
        queueString(EVENT_STATUS_MESSAGE, wxString());
}
