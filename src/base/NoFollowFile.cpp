#include "base/NoFollowFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

// A file removed between the exclusive create and the open of the existing
// one is tried again, a few times.
constexpr int kAttempts = 3;

// The reason to refuse what is at a path, from its lstat or an fstat of it;
// empty for a plain file.
wxString reasonToRefuse(const struct stat& st)
{
    if (S_ISLNK(st.st_mode))
        return "a symbolic link";
    if (S_ISDIR(st.st_mode))
        return "a directory";
    if (!S_ISREG(st.st_mode))
        return "not a regular file";
    if (st.st_nlink != 1)
        return "a file with more than one link";
    return wxString();
}

// A file someone else made at the path may be read by its owner: it is not
// filled with what this process writes.
wxString reasonToRefuseForWriting(const struct stat& st)
{
    const wxString why = reasonToRefuse(st);
    if (!why.empty() || NoFollowFile::isAcceptedOwner(st.st_uid))
        return why;
    return wxString::Format("owned by uid %u, not by root or the user who started the client",
                            static_cast<unsigned>(st.st_uid));
}

} // namespace

bool NoFollowFile::isAcceptedOwner(uid_t owner)
{
    if (owner == 0 || owner == ::getuid() || owner == ::geteuid())
        return true;
    const char* sudoUid = std::getenv("SUDO_UID");
    if (sudoUid == nullptr || *sudoUid == '\0')
        return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(sudoUid, &end, 10);
    return errno == 0 && *end == '\0' && sudoUid[0] >= '0' && sudoUid[0] <= '9' && value == owner;
}

NoFollowFile::Result NoFollowFile::openForWriting(const wxString& path, int accessFlags, mode_t newFileMode)
{
    const wxCharBuffer name = path.fn_str();
    const int append = accessFlags & O_APPEND;
    Result result;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // O_EXCL never follows a link, not even a dangling one.
        int fd = ::open(name, O_WRONLY | append | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, newFileMode);
        if (fd >= 0) {
            result.outcome = Outcome::opened;
            result.fd = fd;
            result.created = true;
            return result;
        }
        if (errno != EEXIST)
            break;
        // Non-blocking, so that a planted pipe without a reader cannot hold
        // the open; the descriptor is checked before anything is written.
        fd = ::open(name, O_WRONLY | append | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT)
                continue;
            break;
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0)
            st.st_mode = 0; // unknown counts as not a regular file
        result.why = reasonToRefuseForWriting(st);
        if (!result.why.empty()) {
            ::close(fd);
            result.outcome = Outcome::refused;
            return result;
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        if ((accessFlags & O_TRUNC) != 0 && ::ftruncate(fd, 0) != 0) {
            result.error = errno;
            ::close(fd);
            return result;
        }
        result.outcome = Outcome::opened;
        result.fd = fd;
        return result;
    }
    result.error = errno;
    // Whatever made the open fail, a link or a special file at the path is
    // a refusal, not a missing file.
    result.why = describeRefusedForWriting(path);
    if (!result.why.empty())
        result.outcome = Outcome::refused;
    return result;
}

wxString NoFollowFile::describeRefused(const wxString& path)
{
    struct stat st {};
    if (::lstat(path.fn_str(), &st) != 0)
        return wxString();
    return reasonToRefuse(st);
}

wxString NoFollowFile::describeRefusedForWriting(const wxString& path)
{
    struct stat st {};
    if (::lstat(path.fn_str(), &st) != 0)
        return wxString();
    return reasonToRefuseForWriting(st);
}
