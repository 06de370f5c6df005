#include "control/EndpointFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <wx/log.h>

namespace {

// Deeper trees than this in a planted directory are not ours to clean up.
constexpr int MAX_REMOVE_DEPTH = 32;

bool isOurFifo(const struct stat& st)
{
    return S_ISFIFO(st.st_mode) && st.st_uid == ::geteuid();
}

} // namespace

EndpointFiles::PipeResult EndpointFiles::makePipe(const wxString& path)
{
    const auto name = path.fn_str();
    ::unlink(name.data());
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
        if (!removeTree(path))
            wxLogError("IPC Server could not remove %s", path);
    }
    if (::mkdir(name.data(), SOCKET_DIRECTORY_MODE) != 0 && errno != EEXIST) {
        const int e = errno;
        wxLogError("IPC Server mkdir %s failed, error %lu (%s)", path,
                   static_cast<unsigned long>(e), std::strerror(e));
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
        wxLogError("IPC Server chmod %s failed, error %lu (%s)", path,
                   static_cast<unsigned long>(e), std::strerror(e));
        ::close(fd);
        return -1;
    }
    return fd;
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
