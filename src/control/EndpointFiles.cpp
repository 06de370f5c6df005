#include "control/EndpointFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <wx/log.h>

namespace {

// Deeper trees than this in a planted directory are not ours to clean up:
// they are renamed aside instead.
constexpr int MAX_REMOVE_DEPTH = 32;
// Tries at a fresh random name before giving up.
constexpr int NAME_ATTEMPTS = 8;
// Tries at moving the bound socket into place while others keep planting
// something at its name.
constexpr int PLACE_ATTEMPTS = 3;
constexpr const char* SOCKET_NAME = "socket";

bool isOurFifo(const struct stat& st)
{
    return S_ISFIFO(st.st_mode) && st.st_uid == ::geteuid();
}

} // namespace

EndpointFiles::PipeResult EndpointFiles::makePipe(const wxString& path)
{
    const auto name = path.fn_str();
    clearName(AT_FDCWD, name.data());
    if (::mknod(name.data(), S_IFIFO | PIPE_MODE, 0) != 0 && errno != EEXIST)
        return PipeResult::mknodFailed;

    // The process's file-creation mask stays as it is; the mode is set on
    // the pipe itself, after checking that the path holds our own FIFO.
    struct stat st;
    if (::lstat(name.data(), &st) != 0 || !isOurFifo(st))
        return PipeResult::notOurs;
    const int fd = openPipe(path, O_RDONLY);
    if (fd < 0)
        return PipeResult::notOurs;
    const bool modeSet = ::fchmod(fd, PIPE_MODE) == 0;
    ::close(fd);
    return modeSet ? PipeResult::made : PipeResult::notOurs;
}

int EndpointFiles::openPipe(const wxString& path, int accessMode)
{
    const int fd = ::open(path.fn_str(), accessMode | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !isOurFifo(st)) {
        ::close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

int EndpointFiles::prepareSocketDirectory(const wxString& path)
{
    const auto name = path.fn_str();
    struct stat st;
    if (::lstat(name.data(), &st) == 0 && (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())) {
        wxLogMessage("IPC Server socket directory %s is not ours, making it afresh", path);
        clearName(AT_FDCWD, name.data());
    }
    if (::mkdir(name.data(), SOCKET_DIRECTORY_MODE) != 0 && errno != EEXIST) {
        const int e = errno;
        wxLogError("IPC Server mkdir %s failed, error %lu (%s)", path, static_cast<unsigned long>(e), std::strerror(e));
        return -1;
    }
    const int fd = ::open(name.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        wxLogError("IPC Server socket directory %s is not a directory of this process", path);
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    // Any local user may connect, so the directory is open to all; the mode
    // is set here rather than by clearing the process's file-creation mask.
    if (::fchmod(fd, SOCKET_DIRECTORY_MODE) != 0) {
        const int e = errno;
        wxLogError("IPC Server chmod %s failed, error %lu (%s)", path, static_cast<unsigned long>(e), std::strerror(e));
        ::close(fd);
        return -1;
    }
    return fd;
}

int EndpointFiles::bindSocket(int socketFd, int dirFd, const wxString& dirPath)
{
    std::string privateName;
    int made = -1;
    for (int attempt = 0; attempt < NAME_ATTEMPTS && made != 0; ++attempt) {
        privateName = ".b" + uniqueSuffix();
        made = ::mkdirat(dirFd, privateName.c_str(), 0700);
        if (made != 0 && errno != EEXIST)
            return errno;
    }
    if (made != 0)
        return EEXIST;
    const int privateFd = ::openat(dirFd, privateName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (privateFd < 0) {
        const int e = errno;
        ::unlinkat(dirFd, privateName.c_str(), AT_REMOVEDIR);
        return e;
    }

    int error = 0;
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const std::string bindPath = std::string(dirPath.utf8_str()) + "/" + privateName + "/" + SOCKET_NAME;
    if (bindPath.size() >= sizeof address.sun_path) {
        error = ENAMETOOLONG;
    } else {
        std::memcpy(address.sun_path, bindPath.data(), bindPath.size());
        if (::bind(socketFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            error = errno;
        // No other user can enter the private directory, so setting the mode
        // by name cannot reach anything but our socket.
        else if (::fchmodat(privateFd, SOCKET_NAME, SOCKET_MODE, 0) != 0)
            error = errno;
    }
    for (int attempt = 0; error == 0; ++attempt) {
        if (::renameat(privateFd, SOCKET_NAME, dirFd, SOCKET_NAME) == 0)
            break;
        error = errno;
        // Something planted at the name in the world-writable directory that
        // a rename cannot replace (a directory): clear it and try again.
        if (attempt + 1 < PLACE_ATTEMPTS && (error == EISDIR || error == ENOTEMPTY || error == EEXIST) &&
            clearName(dirFd, SOCKET_NAME))
            error = 0;
    }
    ::unlinkat(privateFd, SOCKET_NAME, 0);
    ::close(privateFd);
    ::unlinkat(dirFd, privateName.c_str(), AT_REMOVEDIR);
    return error;
}

bool EndpointFiles::clearName(int parentFd, const std::string& name)
{
    if (removeTreeAt(parentFd, name.c_str(), 0))
        return true;
    const int removeError = errno;
    for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
        // Beside the original: a path keeps its directory, a name its parent.
        const std::string aside = name + ".aside-" + uniqueSuffix();
        if (::renameat2(parentFd, name.c_str(), parentFd, aside.c_str(), RENAME_NOREPLACE) == 0) {
            wxLogMessage("IPC Server could not remove %s and moved it aside to %s", wxString::FromUTF8(name),
                         wxString::FromUTF8(aside));
            return true;
        }
        if (errno != EEXIST)
            break;
    }
    const int e = errno;
    wxLogError("IPC Server could not remove %s (error %lu, %s) nor move it aside (error %lu, %s)",
               wxString::FromUTF8(name), static_cast<unsigned long>(removeError), std::strerror(removeError),
               static_cast<unsigned long>(e), std::strerror(e));
    return false;
}

std::string EndpointFiles::uniqueSuffix()
{
    unsigned char bytes[4] = {};
    if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        // No randomness to be had: the process and a counter still differ
        // from anything we made before; a taken name is tried again.
        static std::atomic<unsigned> counter{0};
        const unsigned value = static_cast<unsigned>(::getpid()) * 7919u + counter++;
        std::memcpy(bytes, &value, sizeof bytes);
    }
    char text[2 * sizeof bytes + 1];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x", bytes[0], bytes[1], bytes[2], bytes[3]);
    return text;
}

bool EndpointFiles::removeTree(const wxString& path)
{
    return removeTreeAt(AT_FDCWD, path.fn_str(), 0);
}

bool EndpointFiles::removeTreeAt(int parentFd, const char* name, int depth)
{
    if (::unlinkat(parentFd, name, 0) == 0 || errno == ENOENT)
        return true;
    if (errno != EISDIR && errno != EPERM)
        return false;
    if (depth >= MAX_REMOVE_DEPTH)
        return false;

    const int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return false;
    }
    std::vector<std::string> entries;
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            entries.emplace_back(entry->d_name);
    }
    bool ok = true;
    for (const std::string& entry : entries)
        ok = removeTreeAt(::dirfd(dir), entry.c_str(), depth + 1) && ok;
    ::closedir(dir);
    return ::unlinkat(parentFd, name, AT_REMOVEDIR) == 0 && ok;
}
