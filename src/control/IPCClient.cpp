#include "control/IPCClient.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

constexpr char REQUEST_DELIMITER = 0x04;
constexpr std::size_t ANSWER_CHUNK = 512;

wxString errnoText(int error)
{
    return wxString::FromUTF8(std::strerror(error));
}

// Sends everything in one call; true when all bytes went out.
bool sendOnce(int fd, const char* data, std::size_t size)
{
    ssize_t sent;
    do {
        // Without MSG_NOSIGNAL, a server that has already closed would raise SIGPIPE, which by
        // default ends the process.
        sent = ::send(fd, data, size, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent >= 0 && static_cast<std::size_t>(sent) == size;
}

// Reads until the peer closes or a receive fails; both end the answer.
// failed tells which: a server that closes without reading the request
// (it never took it) leaves a reset behind, one that answered an orderly end.
std::string receiveAll(int fd, bool& failed)
{
    std::string collected;
    char chunk[ANSWER_CHUNK];
    for (;;) {
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, MSG_WAITALL);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            failed = got < 0;
            break;
        }
        collected.append(chunk, static_cast<std::size_t>(got));
    }
    return collected;
}

struct Exchange {
    bool ok = false;      // an answer was read (maybe empty)
    bool untaken = false; // nothing came back, and the server never took the request
};

// The socket directory is open to every local user, so whoever serves the
// socket is asked before anything is sent: only root or this user's own
// client may see the request (it may hold a device password).
bool trustedServer(int fd, const wxString& socketPath, wxString& error)
{
    ucred peer{};
    socklen_t size = sizeof peer;
    // The kernel supplies these credentials, so the server cannot choose the uid that is compared
    // below.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer) {
        const int e = errno;
        error = wxString::Format("IPC client cannot tell who serves %s, error %lu (%s)", socketPath,
                                 static_cast<unsigned long>(e), errnoText(e));
        return false;
    }
    if (peer.uid == 0 || peer.uid == ::geteuid())
        return true;
    error = wxString::Format("IPC client refused %s: it is served by uid %lu, not by root or this user", socketPath,
                             static_cast<unsigned long>(peer.uid));
    return false;
}

// A busy server may answer and close before the request is written: what
// it said then is the answer.
bool refusalAnswer(int fd, int sendError, wxString& answer)
{
    if (sendError != EPIPE && sendError != ECONNRESET)
        return false;
    bool failed = false;
    const std::string received = receiveAll(fd, failed);
    if (received.empty())
        return false;
    answer = wxString::FromUTF8(received.data(), received.size());
    return true;
}

bool exchange(int fd, const wxString& request, wxString& answer, wxString& error, const wxString& socketDirectory,
              bool& untaken)
{
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const wxString socketPath = wxString::Format("%s/socket", socketDirectory);
    const auto path = socketPath.utf8_str();
    if (path.length() >= sizeof address.sun_path) {
        error = wxString::Format("IPC client AF_UNIX connect error %lu (%s). Make sure the client "
                                 "is already running before calling the IPC",
                                 static_cast<unsigned long>(ENAMETOOLONG), errnoText(ENAMETOOLONG));
        return false;
    }
    std::memcpy(address.sun_path, path.data(), path.length());

    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int e = errno;
        error = wxString::Format("IPC client AF_UNIX connect error %lu (%s). Make sure the client "
                                 "is already running before calling the IPC",
                                 static_cast<unsigned long>(e), errnoText(e));
        return false;
    }
    if (!trustedServer(fd, socketPath, error))
        return false;

    const auto text = request.utf8_str();
    if (!sendOnce(fd, text.data(), text.length())) {
        const int e = errno;
        if (refusalAnswer(fd, e, answer))
            return true;
        error =
            wxString::Format("IPC AF_UNIX client write error %lu (%s)", static_cast<unsigned long>(e), errnoText(e));
        return false;
    }
    if (!sendOnce(fd, &REQUEST_DELIMITER, 1)) {
        const int e = errno;
        if (refusalAnswer(fd, e, answer))
            return true;
        error = wxString::Format("IPC AF_UNIX client writing delim error %lu (%s)", static_cast<unsigned long>(e),
                                 errnoText(e));
        return false;
    }

    bool failed = false;
    const std::string received = receiveAll(fd, failed);
    answer = wxString::FromUTF8(received.data(), received.size());
    untaken = failed && received.empty();
    return true;
}

Exchange requestOnce(const wxString& request, wxString& answer, wxString& error, const wxString& socketDirectory)
{
    Exchange result;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        const int e = errno;
        error =
            wxString::Format("IPC client AF_UNIX socket error %lu (%s)", static_cast<unsigned long>(e), errnoText(e));
        return result;
    }
    result.ok = exchange(fd, request, answer, error, socketDirectory, result.untaken);
    ::close(fd);
    return result;
}

} // namespace

bool sendIpcRequest(const wxString& request, wxString& answer, wxString& error, const wxString& socketDirectory)
{
    return requestOnce(request, answer, error, socketDirectory).ok;
}

bool sendControlRequest(const wxString& request, wxString& answer, wxString& error, const wxString& socketDirectory)
{
    const Exchange result = requestOnce(request, answer, error, socketDirectory);
    if (!result.ok)
        return false;
    if (!result.untaken)
        return true;
    error = "IPC client got no answer: the connection closed before any answer byte";
    return false;
}
