#include "base/ResponseOutputter.h"

#include "base/LogText.h"
#include "base/NoFollowFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <wx/log.h>

namespace {
constexpr mode_t kAnswerFileMode = 0600;
std::mutex outputLock;
wxString redirectTarget;
bool serviceMode = false;
} // namespace

void configureResponseOutputter(const wxString& redirectPath, bool daemonMode)
{
    std::lock_guard<std::mutex> g(outputLock);
    redirectTarget = redirectPath;
    serviceMode = daemonMode;
}

bool responseOutputter(const wxString& text)
{
    std::lock_guard<std::mutex> g(outputLock);
    const wxScopedCharBuffer utf8 = text.utf8_str();
    if (!redirectTarget.empty()) {
        // The path may be in a directory others can write: never through a
        // link, never into anything but a plain file of our own, and a new
        // file is readable by its owner only.
        const NoFollowFile::Result opened = NoFollowFile::openForWriting(redirectTarget, O_TRUNC, kAnswerFileMode);
        if (opened.outcome == NoFollowFile::Outcome::opened && opened.created)
            ::fchmod(opened.fd, kAnswerFileMode);
        std::FILE* f = opened.fd >= 0 ? ::fdopen(opened.fd, "w") : nullptr;
        if (!f) {
            if (opened.fd >= 0)
                ::close(opened.fd);
            if (opened.outcome == NoFollowFile::Outcome::refused)
                wxLogMessage("The file %s is not written (%s)", escapeLogText(redirectTarget), opened.why);
            else
                wxLogMessage("The file %s cannot be written (%s)", escapeLogText(redirectTarget),
                             std::strerror(opened.error));
            wxLogMessage("%s", text);
            return false;
        }
        std::fwrite(utf8.data(), 1, utf8.length(), f);
        std::fputc('\n', f);
        return std::fclose(f) == 0;
    }
    if (serviceMode) {
        std::fwrite(utf8.data(), 1, utf8.length(), stderr);
        if (!text.EndsWith("\n"))
            std::fputc('\n', stderr);
        std::fflush(stderr);
        return true;
    }
    std::fwrite(utf8.data(), 1, utf8.length(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    return true;
}
