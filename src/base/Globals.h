#pragma once
// Process-wide values set before wxWidgets starts. isAndroid and the two
// control-pipe paths are written by detectPlatformPaths on the main thread
// before any other thread exists and only read afterwards; exitCode and
// currentLanguage are written once by start-up on the main thread.

#include <cstddef>
#include <cstdio>
#include <wx/string.h>

struct utsname;

inline constexpr std::size_t kIpcPathSize = 64;

// The status main returns; only control mode changes it (1 or 2).
extern int exitCode;
// 1 on Android, else 0.
extern int isAndroid;
// NUL-terminated paths of the control channel's request and response pipes.
extern char ipcRequestPath[kIpcPathSize];
extern char ipcResponsePath[kIpcPathSize];
// Language code of the built-in message table; empty until start-up sets it.
extern wxString currentLanguage;

// Sets isAndroid, ipcRequestPath and ipcResponsePath from the running system.
void detectPlatformPaths();

// The same, with the system probes handed in so that tests can play other
// platforms: unameFn fills a utsname (0 on success, -1 with errno on failure),
// dirExists answers whether a directory exists, warnings go to errorStream.
void detectPlatformPaths(int (*unameFn)(struct utsname*), bool (*dirExists)(const char*), std::FILE* errorStream);
