/*
 * Feeds detectPlatformPaths made-up uname results and directory checks, then reads the outcome
 * from the process-wide isAndroid, ipcRequestPath and ipcResponsePath. Plain functions stand in
 * for the system calls, and warnings go to a temporary file that captured reads back. A later call
 * replaces the outcome of an earlier one, which two of the tests rely on by detecting Android
 * first.
 */
#include "base/Globals.h"

#include <sys/utsname.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

// Set before the call: fakeUname is passed as a plain function pointer and can capture nothing.
const char* gVersion = "";

int fakeUname(struct utsname* info)
{
    std::strncpy(info->version, gVersion, sizeof info->version - 1);
    // The release names android in every case, yet the Debian row expects Linux paths, so only the
    // version field may decide.
    std::strncpy(info->release, "6.1.0-android-looking-release", sizeof info->release - 1);
    return 0;
}

int failingUname(struct utsname*)
{
    // The warning must show this number and its text, so errno has to be set before the failure is
    // returned.
    errno = EFAULT;
    return -1;
}

bool noDirectories(const char*)
{
    return false;
}

bool dataDataExists(const char* path)
{
    return std::strcmp(path, "/data/data") == 0;
}

struct Platform {
    const char* version;
    bool (*dirExists)(const char*);
    bool android;
};

std::string captured(std::FILE* file)
{
    std::fflush(file);
    // A stream open for update needs repositioning between writing and reading; this also goes
    // back to the first byte.
    std::rewind(file);
    std::string text;
    // An int keeps EOF apart from a byte of value 0xff.
    for (int c; (c = std::fgetc(file)) != EOF;)
        text.push_back(static_cast<char>(c));
    return text;
}

TEST(DetectPlatformPaths, AndroidFromKernelVersionOrDataDirectory)
{
    const Platform cases[] = {
        {"#1 SMP PREEMPT Debian 6.1.0", noDirectories, false},
        {"#1 SMP PREEMPT android14-6.1", noDirectories, true}, // upper-cased before the test
        {"#1 SMP ANDROID", noDirectories, true},
        {"#1 SMP PREEMPT Debian 6.1.0", dataDataExists, true},
    };
    for (const Platform& c : cases) {
        gVersion = c.version;
        std::FILE* err = std::tmpfile();
        detectPlatformPaths(fakeUname, c.dirExists, err);
        EXPECT_EQ(captured(err), "");
        std::fclose(err);
        EXPECT_EQ(isAndroid, c.android ? 1 : 0) << c.version;
        EXPECT_STREQ(ipcRequestPath, c.android ? "/data/data/bcclient_ipc" : "/tmp/bcclient") << c.version;
        EXPECT_STREQ(ipcResponsePath, c.android ? "/data/data/bcclient_ipc_response" : "/tmp/bcclient_response")
            << c.version;
    }
}

TEST(DetectPlatformPaths, UnameFailureWarnsWithoutLineEndAndKeepsLinuxPaths)
{
    // Starts from the Android state, so the failing call below has to reset the flag and both
    // paths.
    gVersion = "ANDROID";
    detectPlatformPaths(fakeUname, noDirectories, stderr);
    ASSERT_EQ(isAndroid, 1);

    std::FILE* err = std::tmpfile();
    // The directory check would say Android here, yet a failed uname must still give the Linux
    // defaults.
    detectPlatformPaths(failingUname, dataDataExists, err);
    EXPECT_EQ(captured(err), std::string("Warning, error ") + std::to_string(EFAULT) + " (" + std::strerror(EFAULT) +
                                 ") calling uname, using platform defaults");
    std::fclose(err);
    EXPECT_EQ(isAndroid, 0);
    EXPECT_STREQ(ipcRequestPath, "/tmp/bcclient");
    EXPECT_STREQ(ipcResponsePath, "/tmp/bcclient_response");
}

TEST(DetectPlatformPaths, PathArraysAreCleared)
{
    gVersion = "ANDROID";
    detectPlatformPaths(fakeUname, noDirectories, stderr);
    // The request path shrinks from 23 characters to 13, so writing only a new terminator would
    // leave old text at indexes 14 to 22.
    gVersion = "Linux";
    detectPlatformPaths(fakeUname, noDirectories, stderr);
    // Nothing of the longer Android path is left after the terminator.
    for (std::size_t i = std::strlen(ipcRequestPath); i < kIpcPathSize; ++i)
        EXPECT_EQ(ipcRequestPath[i], '\0') << i;
    for (std::size_t i = std::strlen(ipcResponsePath); i < kIpcPathSize; ++i)
        EXPECT_EQ(ipcResponsePath[i], '\0') << i;
}

TEST(DetectPlatformPaths, RunningSystemGivesOneOfTheTwoPathSets)
{
    detectPlatformPaths();
    if (isAndroid) {
        EXPECT_STREQ(ipcRequestPath, "/data/data/bcclient_ipc");
    } else {
        EXPECT_STREQ(ipcRequestPath, "/tmp/bcclient");
        EXPECT_STREQ(ipcResponsePath, "/tmp/bcclient_response");
    }
}

TEST(Globals, InitialValues)
{
    // Holds only while no earlier test in the same process has changed exitCode.
    EXPECT_EQ(exitCode, 0);
}

} // namespace
