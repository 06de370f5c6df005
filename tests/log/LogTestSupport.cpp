/*
 * Lets log tests change state that belongs to the whole process, such as standard streams, TZ and
 * files on disk, and puts it back in destructors. It also shows them what syslog sends:
 * captureSyslog forks, the child binds its own /dev/log, runs the test's body and answers over a
 * pipe with one status byte followed by blocks, each preceded by its 32-bit size. The parent reads
 * until the pipe ends, and parse splits a datagram. Guards over the same stream or zone must end
 * in reverse order of their start, since each restores what it found.
 */
#include "LogTestSupport.h"

#include "support/FdIo.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Child side: 0 and the datagrams, or an error number and a reason.
[[noreturn]] void runChild(int out, const std::function<void()>& body)
{
    // A failure travels in the same framing as a datagram, so the parent reads both with one loop;
    // status 1 marks the text as a reason. _exit skips the exit handlers and static destructors
    // copied from the test process.
    auto fail = [out](const char* what) {
        const std::string text = std::string(what) + ": " + std::strerror(errno);
        const std::uint32_t size = static_cast<std::uint32_t>(text.size());
        const std::uint8_t status = 1;
        writeAll(out, &status, 1);
        writeAll(out, &size, sizeof size);
        writeAll(out, text.data(), text.size());
        ::_exit(0);
    };
    if (::unshare(CLONE_NEWNS) != 0)
        fail("unshare");
    // The new namespace starts with the parent's mount propagation; unless it is made private
    // first, the tmpfs could spread to the machine's own /dev.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        fail("making mounts private");
    if (::mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0)
        fail("mounting tmpfs on /dev");
    const int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "/dev/log");
    if (sock < 0 || ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        fail("binding /dev/log");
    const int big = 1 << 20;
    ::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);

    body();

    // syslog sends before it returns, so everything is queued by now.
    const std::uint8_t status = 0;
    writeAll(out, &status, 1);
    std::vector<char> buffer(65536);
    for (;;) {
        const ssize_t n = ::recv(sock, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n < 0)
            break;
        const std::uint32_t size = static_cast<std::uint32_t>(n);
        writeAll(out, &size, sizeof size);
        writeAll(out, buffer.data(), size);
    }
    ::close(out);
    ::_exit(0);
}

} // namespace

namespace logtest {

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "bclog.XXXXXX").string();
    if (::mkdtemp(pattern.data()))
        path_ = pattern;
}

TempDir::~TempDir()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor. The path
    // is empty when mkdtemp failed.
    std::error_code ignored;
    if (!path_.empty())
        std::filesystem::remove_all(path_, ignored);
}

CapturedStream::CapturedStream(std::FILE* stream) : stream_(stream)
{
    char pattern[] = "/tmp/bclog-capture.XXXXXX";
    const int fd = ::mkstemp(pattern);
    capturePath_ = pattern;
    // Text buffered earlier must reach the old destination before the descriptor is switched.
    std::fflush(stream_);
    savedFd_ = ::dup(::fileno(stream_));
    ::dup2(fd, ::fileno(stream_));
    ::close(fd);
}

CapturedStream::~CapturedStream()
{
    restore();
    ::unlink(capturePath_.c_str());
}

void CapturedStream::restore()
{
    // Both text() and the destructor come here; a second pass would use a savedFd_ that is already
    // closed.
    if (restored_)
        return;
    std::fflush(stream_);
    ::dup2(savedFd_, ::fileno(stream_));
    ::close(savedFd_);
    restored_ = true;
}

std::string CapturedStream::text()
{
    restore();
    return readFile(capturePath_);
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A final newline adds no empty line, but inner ones do: "a\n\nb\n" gives "a", "", "b", and an
// empty text gives no lines.
std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::set<std::string> localStampsBetween(long first, long last, const char* format)
{
    // A set, because a format coarser than a second yields the same text repeatedly.
    std::set<std::string> stamps;
    for (long t = first; t <= last; ++t) {
        const std::time_t when = t;
        struct tm local {};
        char text[64] = {};
        localtime_r(&when, &local);
        std::strftime(text, sizeof text, format, &local);
        stamps.insert(text);
    }
    return stamps;
}

long nowSeconds()
{
    return static_cast<long>(std::time(nullptr));
}

ScopedTimeZone::ScopedTimeZone(const char* zone)
{
    // The old value is copied, as setenv may invalidate getenv's pointer. hadZone_ keeps an unset
    // TZ apart from an empty one.
    if (const char* old = std::getenv("TZ")) {
        hadZone_ = true;
        oldZone_ = old;
    }
    ::setenv("TZ", zone, 1);
    ::tzset();
}

ScopedTimeZone::~ScopedTimeZone()
{
    if (hadZone_)
        ::setenv("TZ", oldZone_.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

SyslogCapture captureSyslog(const std::function<void()>& body)
{
    SyslogCapture capture;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        capture.failure = "pipe";
        return capture;
    }
    // Otherwise the child would inherit unwritten stdio buffers and could print them a second
    // time.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        runChild(fds[1], body);
    }
    ::close(fds[1]);
    std::uint8_t status = 2;
    if (pid < 0 || !readAll(fds[0], &status, 1))
        status = 2;
    std::uint32_t size = 0;
    // Ends at end of file, which needs the parent's write end closed above. Reading comes before
    // waitpid because a child with more output than the pipe holds would block forever.
    while (readAll(fds[0], &size, sizeof size)) {
        std::string text(size, '\0');
        if (!readAll(fds[0], text.data(), size))
            break;
        if (status == 0)
            capture.datagrams.push_back(text);
        else
            capture.failure = text;
    }
    ::close(fds[0]);
    int wstatus = 0;
    if (pid > 0)
        ::waitpid(pid, &wstatus, 0);
    if (status == 2)
        capture.failure = "the child ended without an answer";
    return capture;
}

SyslogLine parse(const std::string& datagram)
{
    SyslogLine line;
    const auto close = datagram.find('>');
    if (datagram.empty() || datagram[0] != '<' || close == std::string::npos)
        return line;
    // For "<14>Jan  2 03:04:05 app: hi", close is 3, the priority is 14 and afterHeader is "app:
    // hi". The text between the brackets must start with a number, or stoi throws; a datagram
    // without brackets returns earlier with priority -1.
    line.priority = std::stoi(datagram.substr(1, close - 1));
    const std::string rest = datagram.substr(close + 1);
    if (rest.size() > 16)
        line.afterHeader = rest.substr(16); // "Mmm dd hh:mm:ss "
    return line;
}

} // namespace logtest
