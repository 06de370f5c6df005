#include "base/ResponseOutputter.h"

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
    std::lock_guard<std::mutex> g(outputLock);
    const wxScopedCharBuffer utf8 = text.utf8_str();
    if (!redirectTarget.empty()) {
        std::FILE* f = std::fopen(redirectTarget.utf8_str(), "w");
        if (!f) {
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
        if (!text.EndsWith("\n"))
            std::fputc('\n', stderr);
        std::fflush(stderr);
        return;
    }
    std::fwrite(utf8.data(), 1, utf8.length(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}
