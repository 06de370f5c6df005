#include "LogTestSupport.h"

#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace logtest {

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "bclog.XXXXXX").string();
    if (::mkdtemp(pattern.data()))
        path_ = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    if (!path_.empty())
        std::filesystem::remove_all(path_, ignored);
}

CapturedStream::CapturedStream(std::FILE* stream) : stream_(stream)
{
    char pattern[] = "/tmp/bclog-capture.XXXXXX";
    const int fd = ::mkstemp(pattern);
    capturePath_ = pattern;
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

} // namespace logtest
