// The channel's files against what another user may have put at their
// names: pipes and the socket directory replace any planted entry, the
// socket is moved over a planted directory, and a pipe is opened only when it
// is a FIFO of root or of this process's user.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <string>

#include "control/EndpointFiles.h"
#include "support/TestEventLoop.h"

namespace {

constexpr uid_t NOBODY = 65534;

struct Planted {
    const char* what;
    std::function<void(const std::string& at, const std::string& dir)> plant;
    bool needsRoot;
};

void fileAt(const std::string& at, const char* text)
{
    std::ofstream(at) << text;
}

// What another user may leave at a name; each one is replaced.
const Planted PLANTED[] = {
    {"nothing", [](const std::string&, const std::string&) {}, false},
    {"empty directory", [](const std::string& at, const std::string&) { ::mkdir(at.c_str(), 0777); }, false},
    {"directory with a file",
     [](const std::string& at, const std::string&) {
         ::mkdir(at.c_str(), 0777);
         fileAt(at + "/inside", "x");
     },
     false},
    {"link to a directory",
     [](const std::string& at, const std::string& dir) {
         ::mkdir((dir + "/target").c_str(), 0700);
         ::symlink((dir + "/target").c_str(), at.c_str());
     },
     false},
    {"regular file", [](const std::string& at, const std::string&) { fileAt(at, "planted"); }, false},
    {"FIFO of another user",
     [](const std::string& at, const std::string&) {
         ::mkfifo(at.c_str(), 0666);
         ::chown(at.c_str(), NOBODY, NOBODY);
     },
     true},
};

class EndpointFilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/bcendpoints-test.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { EndpointFiles::removeTree(wxString::FromUTF8(dir_)); }

    static struct stat lstatOf(const std::string& p)
    {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0)
            st.st_mode = 0;
        return st;
    }
    // Entries of the test directory other than the planted link's target.
    std::size_t entryCount(const std::string& dir) const
    {
        std::size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator(dir))
            n += e.path().filename() != "target";
        return n;
    }

    std::string dir_;
};

TEST_F(EndpointFilesTest, PipeReplacesWhateverIsPlantedAtItsName)
{
    for (const Planted& planted : PLANTED) {
        SCOPED_TRACE(planted.what);
        if (planted.needsRoot && ::geteuid() != 0)
            continue;
        const std::string at = dir_ + "/pipe";
        planted.plant(at, dir_);
        ASSERT_EQ(EndpointFiles::makePipe(wxString::FromUTF8(at)), EndpointFiles::PipeResult::made)
            << std::strerror(errno);
        const struct stat st = lstatOf(at);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(st.st_mode & 07777, EndpointFiles::PIPE_MODE);
        // Nothing left beside it: neither the private name nor the planted entry.
        EXPECT_EQ(entryCount(dir_), 1u);
        EndpointFiles::removeTree(wxString::FromUTF8(dir_ + "/target"));
        ASSERT_TRUE(EndpointFiles::removeTree(wxString::FromUTF8(at)));
    }
}

TEST_F(EndpointFilesTest, SocketDirectoryReplacesWhateverIsPlantedAtItsName)
{
    for (const Planted& planted : PLANTED) {
        SCOPED_TRACE(planted.what);
        if (planted.needsRoot && ::geteuid() != 0)
            continue;
        const std::string at = dir_ + "/sockets";
        planted.plant(at, dir_);
        const int fd = EndpointFiles::makeSocketDirectory(wxString::FromUTF8(at));
        ASSERT_GE(fd, 0);
        struct stat opened;
        ASSERT_EQ(::fstat(fd, &opened), 0);
        ::close(fd);
        const struct stat st = lstatOf(at);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_ino, opened.st_ino);
        EXPECT_EQ(st.st_mode & 07777, EndpointFiles::SOCKET_DIRECTORY_MODE);
        EXPECT_EQ(entryCount(at), 0u);
        EXPECT_EQ(entryCount(dir_), 1u);
        EndpointFiles::removeTree(wxString::FromUTF8(dir_ + "/target"));
        ASSERT_TRUE(EndpointFiles::removeTree(wxString::FromUTF8(at)));
    }
}

// A plain rename cannot put a socket where a directory is.
TEST_F(EndpointFilesTest, SocketIsMovedOverWhateverIsPlantedAtItsName)
{
    for (const Planted& planted : PLANTED) {
        SCOPED_TRACE(planted.what);
        if (planted.needsRoot && ::geteuid() != 0)
            continue;
        planted.plant(dir_ + "/socket", dir_);
        const int dirFd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dirFd, 0);
        const int socketFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(socketFd, 0);
        EXPECT_EQ(EndpointFiles::bindSocket(socketFd, dirFd, wxString::FromUTF8(dir_)), 0);
        ::close(socketFd);
        ::close(dirFd);
        const struct stat st = lstatOf(dir_ + "/socket");
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, EndpointFiles::SOCKET_MODE);
        EXPECT_EQ(entryCount(dir_), 1u);
        EndpointFiles::removeTree(wxString::FromUTF8(dir_ + "/target"));
        ASSERT_EQ(::unlink((dir_ + "/socket").c_str()), 0);
    }
}

TEST_F(EndpointFilesTest, PipeIsOpenedOnlyWhenItIsAFifoOfOurs)
{
    const std::string own = dir_ + "/own";
    ASSERT_EQ(::mkfifo(own.c_str(), 0666), 0);
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
        int error; // 0: opened
        bool needsRoot;
    };
    const Case cases[] = {
        {"own FIFO", [](const std::string& at) { ::mkfifo(at.c_str(), 0666); }, 0, false},
        {"FIFO of root",
         [](const std::string& at) {
             ::mkfifo(at.c_str(), 0666);
             ::chown(at.c_str(), 0, 0);
         },
         0, true},
        {"FIFO of another user",
         [](const std::string& at) {
             ::mkfifo(at.c_str(), 0666);
             ::chown(at.c_str(), NOBODY, NOBODY);
         },
         EPERM, true},
        {"regular file of ours", [](const std::string& at) { fileAt(at, "x"); }, EPERM, false},
        {"link to our FIFO", [&](const std::string& at) { ::symlink(own.c_str(), at.c_str()); }, ELOOP, false},
        {"nothing", [](const std::string&) {}, ENOENT, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && ::geteuid() != 0)
            continue;
        const std::string at = dir_ + "/pipe";
        c.make(at);
        errno = 0;
        const int fd = EndpointFiles::openPipe(wxString::FromUTF8(at), O_RDONLY);
        if (c.error == 0) {
            EXPECT_GE(fd, 0) << std::strerror(errno);
        } else {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(errno, c.error) << std::strerror(errno);
        }
        if (fd >= 0)
            ::close(fd);
        ::unlink(at.c_str());
    }
}

} // namespace
