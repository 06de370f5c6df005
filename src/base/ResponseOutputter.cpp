/*
 * Sends each text to one destination, trying the redirect file first, then stderr in service mode,
 * then stdout. The lock covers the settings and the whole write, so texts from several threads do
 * not mix. When the file cannot be opened, the text goes to the log instead of the console.
 */
#include "base/ResponseOutputter.h"

#include "base/LogText.h"
#include "base/NoFollowFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <wx/log.h>

namespace {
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

void responseOutputter(const wxString& text)
{
    // The mutex is not recursive and stays held during the log calls below, so a log target must
    // not call back into this function.
    std::lock_guard<std::mutex> g(outputLock);
    const wxScopedCharBuffer utf8 = text.utf8_str();
    if (!redirectTarget.empty()) {
        // The path may be in a directory others can write: never through a
        // link, and never into anything but a plain file.
        const NoFollowFile::Result opened = NoFollowFile::openForWriting(redirectTarget, O_TRUNC, 0666);
        // On success the stream owns the descriptor and fclose closes it; on failure it is still
        // ours to close.
        std::FILE* f = opened.fd >= 0 ? ::fdopen(opened.fd, "w") : nullptr;
        if (!f) {
            if (opened.fd >= 0)
                ::close(opened.fd);
            if (opened.outcome == NoFollowFile::Outcome::refused)
                wxLogMessage("The file %s is not written (%s)", escapeLogText(redirectTarget), opened.why);
            wxLogMessage("%s", text);
            return;
        }
        std::fwrite(utf8.data(), 1, utf8.length(), f);
        std::fputc('\n', f);
        std::fclose(f);
        return;
    }
    if (serviceMode) {
        std::fwrite(utf8.data(), 1, utf8.length(), stderr);
        // A text that already ends in a line feed gets no second one here, unlike in the file and
        // stdout branches.
        if (!text.EndsWith("\n"))
            std::fputc('\n', stderr);
        std::fflush(stderr);
        return;
    }
    std::fwrite(utf8.data(), 1, utf8.length(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}
