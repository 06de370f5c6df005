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
// Tries at moving an endpoint into place while others keep planting
// something at its name; each try is one rename or one swap.
constexpr int PLACE_ATTEMPTS = 64;
// Whole make-and-place rounds for an endpoint that was replaced again right
// after it was placed (possible only where others may rename our files).
constexpr int MAKE_ATTEMPTS = 4;
constexpr const char* SOCKET_NAME = "socket";

unsigned long errorNumber(int error)
{
    return static_cast<unsigned long>(error);
}

std::string uniqueSuffix()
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

// Makes an entry with make(name) at a fresh name beside path; answers the
// name, or empty with errno set.
template <typename Make> std::string makeBeside(const std::string& path, Make make)
{
    for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
        std::string name = path + ".new-" + uniqueSuffix();
        if (make(name.c_str()) == 0)
            return name;
        if (errno != EEXIST)
            return {};
    }
    return {};
}

// The errors of a rename that found something it may not replace.
bool blockedByPlanted(int error)
{
    return error == EISDIR || error == ENOTDIR || error == ENOTEMPTY || error == EEXIST;
}

bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Renames what could not be removed, from (in fromDirFd), to a unique name
// beside near (in toDirFd), with a log line; false with errno set when that
// fails too.
bool moveAside(int fromDirFd, const std::string& from, int toDirFd, const std::string& near)
{
    for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
        const std::string aside = near + ".aside-" + uniqueSuffix();
        if (::renameat2(fromDirFd, from.c_str(), toDirFd, aside.c_str(), RENAME_NOREPLACE) == 0) {
            wxLogMessage("IPC Server could not remove %s and moved it aside to %s", wxString::FromUTF8(near),
                         wxString::FromUTF8(aside));
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    return false;
}

} // namespace

bool EndpointFiles::isOwnFifo(const struct stat& st)
{
    return S_ISFIFO(st.st_mode) && (st.st_uid == 0 || st.st_uid == ::geteuid());
}

bool EndpointFiles::pipeUsable(const wxString& path)
{
    struct stat st;
    return ::lstat(path.fn_str(), &st) == 0 && isOwnFifo(st);
}

EndpointFiles::PipeResult EndpointFiles::makePipe(const wxString& path)
{
    const std::string target(path.fn_str());
    int error = EAGAIN;
    for (int round = 0; round < MAKE_ATTEMPTS; ++round) {
        const std::string made = makeBeside(target, [](const char* name) { return ::mknod(name, S_IFIFO | 0600, 0); });
        if (made.empty())
            return PipeResult::mknodFailed;
        // The process's file-creation mask stays as it is; the mode is set
        // on the FIFO just made, through a descriptor that cannot be another.
        const int fd = ::open(made.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_uid != ::geteuid() ||
            ::fchmod(fd, PIPE_MODE) != 0) {
            error = fd < 0 ? errno : EPERM;
            if (fd >= 0)
                ::close(fd);
            break;
        }
        error = moveIntoPlace(AT_FDCWD, made, AT_FDCWD, target);
        if (error != 0) {
            ::unlink(made.c_str());
            ::close(fd);
            break;
        }
        struct stat placed;
        const bool ours = ::lstat(target.c_str(), &placed) == 0 && sameFile(placed, st);
        ::close(fd);
        if (ours)
            return PipeResult::made;
        error = EAGAIN;
    }
    errno = error;
    return PipeResult::notPlaced;
}

int EndpointFiles::openPipe(const wxString& path, int accessMode)
{
    const int fd = ::open(path.fn_str(), accessMode | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !isOwnFifo(st)) {
        ::close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

int EndpointFiles::makeSocketDirectory(const wxString& path)
{
    const std::string target(path.fn_str());
    for (int round = 0; round < MAKE_ATTEMPTS; ++round) {
        const std::string made = makeBeside(target, [](const char* name) { return ::mkdir(name, 0700); });
        if (made.empty()) {
            const int e = errno;
            wxLogError("IPC Server mkdir %s failed, error %lu (%s)", path, errorNumber(e), std::strerror(e));
            return -1;
        }
        const int fd = ::open(made.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
            wxLogError("IPC Server socket directory %s is not a directory of this process", wxString::FromUTF8(made));
            if (fd >= 0)
                ::close(fd);
            return -1;
        }
        const int e = moveIntoPlace(AT_FDCWD, made, AT_FDCWD, target);
        if (e != 0) {
            ::rmdir(made.c_str());
            ::close(fd);
            wxLogError("IPC Server could not put the socket directory %s in place, error %lu (%s)", path,
                       errorNumber(e), std::strerror(e));
            return -1;
        }
        struct stat placed;
        if (::lstat(target.c_str(), &placed) != 0 || !sameFile(placed, st)) {
            ::close(fd);
            continue;
        }
        // Any local user may connect, so the directory is open to all; the
        // mode is set here rather than by clearing the file-creation mask.
        if (::fchmod(fd, SOCKET_DIRECTORY_MODE) != 0) {
            const int e = errno;
            wxLogError("IPC Server chmod %s failed, error %lu (%s)", path, errorNumber(e), std::strerror(e));
            ::close(fd);
            return -1;
        }
        return fd;
    }
    wxLogError("IPC Server socket directory %s was replaced each time it was put in place", path);
    return -1;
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
    if (error == 0)
        error = moveIntoPlace(privateFd, SOCKET_NAME, dirFd, SOCKET_NAME);
    ::unlinkat(privateFd, SOCKET_NAME, 0);
    ::close(privateFd);
    ::unlinkat(dirFd, privateName.c_str(), AT_REMOVEDIR);
    return error;
}

int EndpointFiles::moveIntoPlace(int fromDirFd, const std::string& from, int toDirFd, const std::string& to)
{
    int error = EAGAIN;
    for (int attempt = 0; attempt < PLACE_ATTEMPTS; ++attempt) {
        // Replaces a file, a link or an empty directory in one step.
        if (::renameat(fromDirFd, from.c_str(), toDirFd, to.c_str()) == 0)
            return 0;
        error = errno;
        if (!blockedByPlanted(error))
            return error;
        // A directory with something in it, or an entry of the other kind
        // (a directory where ours is none, or the reverse): swapped with ours
        // in one step, then taken away from its new name.
        if (::renameat2(fromDirFd, from.c_str(), toDirFd, to.c_str(), RENAME_EXCHANGE) == 0) {
            disposeOfReplaced(fromDirFd, from, toDirFd, to);
            return 0;
        }
        error = errno;
        if (error == ENOENT)
            continue; // gone meanwhile: the plain rename is tried again
        if (error != EINVAL && error != ENOSYS)
            return error;
        // No swapping on this file system: clear the name, then try again.
        clearName(toDirFd, to);
    }
    return error;
}

void EndpointFiles::disposeOfReplaced(int fromDirFd, const std::string& from, int toDirFd, const std::string& to)
{
    if (removeTreeAt(fromDirFd, from.c_str(), 0) || moveAside(fromDirFd, from, toDirFd, to))
        return;
    const int e = errno;
    wxLogMessage("IPC Server left what it found at %s at %s, error %lu (%s)", wxString::FromUTF8(to),
                 wxString::FromUTF8(from), errorNumber(e), std::strerror(e));
}

bool EndpointFiles::clearName(int parentFd, const std::string& name)
{
    if (removeTreeAt(parentFd, name.c_str(), 0))
        return true;
    const int removeError = errno;
    // Beside the original: a path keeps its directory, a name its parent.
    if (moveAside(parentFd, name, parentFd, name))
        return true;
    const int e = errno;
    wxLogError("IPC Server could not remove %s (error %lu, %s) nor move it aside (error %lu, %s)",
               wxString::FromUTF8(name), errorNumber(removeError), std::strerror(removeError), errorNumber(e),
               std::strerror(e));
    return false;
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
