/*
 * Holds the process-wide values and chooses the pipe paths. The overload without arguments hands
 * the real uname, stat and stderr to the other one, which stores the defaults first and replaces
 * them once it recognises Android.
 */
#include "base/Globals.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

int exitCode = 0;
int isAndroid = 0;
char ipcRequestPath[kIpcPathSize];
char ipcResponsePath[kIpcPathSize];
wxString currentLanguage;

namespace {

void setPaths(const char* request, const char* response)
{
    // strncpy adds no terminator when the source fills its limit; the cleared last byte supplies
    // it, so a path is cut at 63 characters.
    std::memset(ipcRequestPath, 0, sizeof ipcRequestPath);
    std::memset(ipcResponsePath, 0, sizeof ipcResponsePath);
    std::strncpy(ipcRequestPath, request, sizeof ipcRequestPath - 1);
    std::strncpy(ipcResponsePath, response, sizeof ipcResponsePath - 1);
}

bool systemDirExists(const char* path)
{
    struct stat st;
    // stat follows links, so a link to a directory counts as one.
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int systemUname(struct utsname* info)
{
    return ::uname(info);
}

} // namespace

void detectPlatformPaths()
{
    detectPlatformPaths(systemUname, systemDirExists, stderr);
}

void detectPlatformPaths(int (*unameFn)(struct utsname*), bool (*dirExists)(const char*), std::FILE* errorStream)
{
    // Stored before probing, so the early return below leaves complete values and a repeated call
    // starts afresh.
    isAndroid = 0;
    setPaths("/tmp/bcclient", "/tmp/bcclient_response");

    struct utsname info;
    std::memset(&info, 0, sizeof info);
    if (unameFn(&info) != 0) {
        // Saved at once, because the calls that print the warning may change errno.
        const int error = errno;
        std::fprintf(errorStream, "Warning, error %d (%s) calling uname, using platform defaults", error,
                     std::strerror(error));
        return;
    }

    // The kernel's version text (not its release) names Android builds.
    std::string version(info.version, strnlen(info.version, sizeof info.version));
    // Upper-casing makes the search ignore case; toupper is undefined for negative char values,
    // hence the cast.
    for (char& c : version)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    // The directory is probed only when the version text does not settle it.
    if (version.find("ANDROID") != std::string::npos || dirExists("/data/data")) {
        isAndroid = 1;
        setPaths("/data/data/bcclient_ipc", "/data/data/bcclient_ipc_response");
    }
}
