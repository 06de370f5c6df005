// The control channel's transports: requests over the socket and the pipes,
// the channel's files, and stop.

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "ControlChannelFixture.h"
#include "control/IPCServer.h"
#include "support/AssertCapture.h"

namespace {

// lstat looks at the name itself and does not follow a symbolic link, so a planted link shows up
// as a link and not as the file it points to. A failed call gives 0, which is neither a FIFO, a
// directory nor a socket, so a file that is absent fails the kind checks below.
mode_t modeOf(const std::string& p)
{
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode : 0;
}

// Also uses lstat, so a link whose target is gone still counts as existing and a leftover one is
// noticed.
bool exists(const std::string& p)
{
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

// A file that cannot be opened reads as an empty string, which differs from the contents the tests
// planted.
std::string readFile(const std::string& p)
{
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Names in a directory, sorted, without "." and "..".
std::vector<std::string> entries(const std::string& dir)
{
    // Stays empty when the directory cannot be opened, so a comparison with an expected name fails
    // instead of passing by accident.
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        ::closedir(d);
    }
    // readdir gives names in no fixed order; sorting makes a comparison with a literal list
    // possible.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

using ControlTransportTest = ControlChannelTest;

TEST_F(ControlTransportTest, SocketRequestReachesItsHandlerAndGetsTheAnswer)
{
    startServer();
    const ControlClient::Reply reply = ask("COUNT");
    EXPECT_TRUE(reply.closed) << reply.error;
    EXPECT_EQ(reply.answer, "OK");
    // One request must run the handler exactly once; an "OK" alone would not show a double run.
    EXPECT_EQ(counted_.load(), 1);

    // The request is recognised in spite of lower case and leading blanks, yet the handler sees
    // the text untouched: both outer blanks and the one after the comma come back.
    EXPECT_EQ(ask("  echo,a, b ").answer, "  echo,a, b ");
    EXPECT_EQ(ask("IS SERVICE").answer, "FALSE");
    // The error quotes the whole request with its argument, not just the part before the comma.
    EXPECT_EQ(ask("NO SUCH THING,1").answer, "ERROR: Unknown IPC request \"NO SUCH THING,1\"");
}

TEST_F(ControlTransportTest, PipeRequestReachesItsHandlerWithItsLineEnd)
{
    startServer();
    ControlClient::Reply reply = askPipe("COUNT");
    EXPECT_TRUE(reply.closed) << reply.error;
    EXPECT_EQ(reply.answer, "OK");
    EXPECT_EQ(counted_.load(), 1);

    // The line end is not stripped from a pipe request: seven bytes go in and the same seven come
    // back.
    reply = askPipe("ECHO,x\n");
    EXPECT_EQ(reply.answer, "ECHO,x\n");
    // One request at a time, in turn.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(askPipe("COUNT").answer, "OK");
    // One request at the start and five in the loop make six, so none was lost or run twice.
    EXPECT_EQ(counted_.load(), 6);
}

TEST_F(ControlTransportTest, ASecondStartIsAnAssertionAndLeavesTheChannelAsItWas)
{
    startServer();
    // Must exist before the second start, because it counts the assertions raised while it lives.
    // The count adds up: 1 after the start on a running server, 2 after the start on a stopped
    // one.
    AssertCapture asserts;
    EXPECT_FALSE(server_->start());
    EXPECT_EQ(asserts.count(), 1u);
    EXPECT_EQ(ask("COUNT").answer, "OK");
    // Stopping does not make the object startable again; a new start is refused just like one on a
    // running server.
    server_->stop();
    EXPECT_FALSE(server_->start());
    EXPECT_EQ(asserts.count(), 2u);
}

TEST_F(ControlTransportTest, ServiceModeIsReported)
{
    // Built by hand because the second constructor argument, the service flag, has to be true
    // here.
    server_ = std::make_unique<PosixIPCServer>(nullptr, true, options());
    ASSERT_TRUE(server_->start());
    // Waits for the socket, so the request does not depend on it being there the moment start()
    // returns.
    ASSERT_TRUE(client().waitForSocket());
    EXPECT_EQ(ask("is service").answer, "TRUE");
}

TEST_F(ControlTransportTest, LongRequestsAndAnswers)
{
    startServer();
    // A socket request is collected whole, far beyond one buffer.
    const std::string longRequest = "ECHO," + std::string(50000, 'r');
    // 5 + 50,000 = 50,005 bytes must come back unchanged.
    EXPECT_EQ(ask(longRequest).answer, longRequest);
    // Pipe requests are limited to 1,023 bytes; the excess is discarded.
    const std::string longLine = "ECHO," + std::string(3000, 'p') + "\n";
    // The line is 5 + 3,000 + 1 = 3,006 bytes. The handler gets "ECHO," and 1,018 letters; the
    // other 1,983 bytes, line end included, are dropped.
    EXPECT_EQ(askPipe(longLine).answer, longLine.substr(0, 1023));
    // If the excess had stayed in the pipe, it would be read as the start of this request.
    EXPECT_EQ(askPipe("COUNT").answer, "OK");
    // Answers are read whole however long.
    bigAnswerSize_ = 3 << 20;
    // 3 << 20 is 3,145,728 bytes, more than a pipe or socket buffer normally takes at once, so the
    // answer has to be written in many pieces.
    EXPECT_EQ(ask("BIG").answer.size(), bigAnswerSize_);
    EXPECT_EQ(askPipe("BIG").answer.size(), bigAnswerSize_);
}

TEST_F(ControlTransportTest, ConnectionClosedBeforeTheDelimiterGetsNoAnswer)
{
    startServer();
    // A raw connection is used so that the 0x04 byte ending a socket request can be left out.
    const int fd = client().connectSocket();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(ControlClient::sendAll(fd, "COUNT"));
    ::close(fd);
    // A later client is still served, and the unfinished COUNT has not run by then.
    EXPECT_EQ(ask("ECHO").answer, "ECHO");
    EXPECT_EQ(counted_.load(), 0);
}

TEST_F(ControlTransportTest, BytesAfterTheDelimiterAreNotARequest)
{
    startServer();
    const int fd = client().connectSocket();
    ASSERT_GE(fd, 0);
    // The literal is split because a hex escape takes in every hex digit that follows: "\x04C"
    // would be the single byte 0x4C. The length 12 is twice five letters and a delimiter.
    ASSERT_TRUE(ControlClient::sendAll(fd, std::string("COUNT\x04"
                                                       "COUNT\x04",
                                                       12)));
    // Being optional, it keeps a read that gave nothing ("none") apart from an empty answer.
    std::optional<std::string> answer;
    // The answer leaves through the capture; the empty Reply merely satisfies the type run()
    // expects.
    run([&] {
        answer = ControlClient::readUntilClose(fd);
        return ControlClient::Reply();
    });
    ::close(fd);
    EXPECT_EQ(answer.value_or("none"), "OK");
    EXPECT_EQ(counted_.load(), 1);
}

TEST_F(ControlTransportTest, ChannelFilesHaveTheirModesAndTheUmaskIsKept)
{
    // With 022 in force, a plain creation with 0666 would end up as 0644, so the modes checked
    // below can come about only if the server gets round the mask.
    const mode_t before = ::umask(022);
    startServer();
    // umask can be read only by setting it, so this call sets the same value again and returns
    // what the server left behind. The mask belongs to the whole process, so a changed one would
    // affect other files too.
    const mode_t during = ::umask(022);
    ::umask(before);
    EXPECT_EQ(during, 022);
    EXPECT_TRUE(S_ISFIFO(modeOf(path("bcclient"))));
    // The mask 07777 removes the file type and keeps the permission, set-id and sticky bits.
    EXPECT_EQ(modeOf(path("bcclient")) & 07777, 0666u);
    EXPECT_TRUE(S_ISFIFO(modeOf(path("bcclient_response"))));
    EXPECT_EQ(modeOf(path("bcclient_response")) & 07777, 0666u);
    EXPECT_TRUE(S_ISDIR(modeOf(path("bcclient_ipc"))));
    // World-writable with the sticky bit: nobody else may remove the socket.
    EXPECT_EQ(modeOf(path("bcclient_ipc")) & 07777, 01777u);
    EXPECT_TRUE(S_ISSOCK(modeOf(path("bcclient_ipc/socket"))));
    EXPECT_EQ(modeOf(path("bcclient_ipc/socket")) & 07777, 0777u);
    // The private place the socket was bound in is gone again.
    EXPECT_EQ(entries(path("bcclient_ipc")), std::vector<std::string>{"socket"});
}

TEST_F(ControlTransportTest, StopRemovesEveryFile)
{
    startServer();
    server_->stop();
    EXPECT_FALSE(exists(path("bcclient")));
    EXPECT_FALSE(exists(path("bcclient_response")));
    EXPECT_FALSE(exists(path("bcclient_ipc/socket")));
    // A directory can be removed only when empty, so the socket has to go first.
    EXPECT_FALSE(exists(path("bcclient_ipc")));
    // A second stop does nothing.
    server_->stop();
}

TEST_F(ControlTransportTest, AnotherInstancesFilesAreReplaced)
{
    // Each name is taken by something unfit: a FIFO with a narrow mode, a plain file in place of a
    // FIFO, and a directory holding a plain file called socket.
    ASSERT_EQ(::mkfifo(path("bcclient").c_str(), 0600), 0);
    {
        // The temporary stream closes at the end of this statement, so the text is in the file
        // before the server starts.
        std::ofstream(path("bcclient_response")) << "stale";
    }
    ASSERT_EQ(::mkdir(path("bcclient_ipc").c_str(), 0700), 0);
    {
        std::ofstream(path("bcclient_ipc/socket")) << "stale";
    }
    startServer();
    EXPECT_TRUE(S_ISFIFO(modeOf(path("bcclient_response"))));
    EXPECT_TRUE(S_ISSOCK(modeOf(path("bcclient_ipc/socket"))));
    EXPECT_EQ(askPipe("COUNT").answer, "OK");
    EXPECT_EQ(ask("COUNT").answer, "OK");
}

TEST_F(ControlTransportTest, PlantedSymlinksAreReplacedAndTheirTargetsUntouched)
{
    const std::string target = path("precious");
    {
        std::ofstream(target) << "keep me";
    }
    // A narrow mode makes a chmod that went through one of the links visible at the end.
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    ASSERT_EQ(::symlink(target.c_str(), path("bcclient_response").c_str()), 0);
    ASSERT_EQ(::symlink(target.c_str(), path("bcclient").c_str()), 0);
    const std::string targetDir = path("elsewhere");
    ASSERT_EQ(::mkdir(targetDir.c_str(), 0700), 0);
    {
        // Has the name of the real socket, so removing an old socket through the directory link
        // would delete this file.
        std::ofstream(targetDir + "/socket") << "not a socket";
    }
    ASSERT_EQ(::symlink(targetDir.c_str(), path("bcclient_ipc").c_str()), 0);

    startServer();
    EXPECT_TRUE(S_ISFIFO(modeOf(path("bcclient"))));
    EXPECT_TRUE(S_ISFIFO(modeOf(path("bcclient_response"))));
    EXPECT_TRUE(S_ISDIR(modeOf(path("bcclient_ipc"))));
    EXPECT_EQ(askPipe("COUNT").answer, "OK");
    EXPECT_EQ(ask("COUNT").answer, "OK");
    // Stops before the targets are compared, because the clean-up must leave them alone as well as
    // the start.
    server_->stop();

    EXPECT_EQ(readFile(target), "keep me");
    EXPECT_EQ(modeOf(target) & 07777, 0600u);
    EXPECT_EQ(readFile(targetDir + "/socket"), "not a socket");
    EXPECT_EQ(modeOf(targetDir) & 07777, 0700u);
}

TEST_F(ControlTransportTest, SocketDirectoryOfAnotherUserIsMadeAfresh)
{
    const std::string planted = path("bcclient_ipc");
    ASSERT_EQ(::mkdir(planted.c_str(), 0777), 0);
    // The contents make a plain rmdir fail; the directory can go only together with what is in it.
    ASSERT_EQ(::mkdir((planted + "/sub").c_str(), 0777), 0);
    {
        std::ofstream(planted + "/sub/file") << "x";
    }
    // Giving a directory to another user needs root rights, so the test passes only when run with
    // them.
    ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
    startServer();
    struct stat st;
    ASSERT_EQ(::lstat(planted.c_str(), &st), 0);
    // The owner is now the server's own effective user, and the planted subdirectory is gone: it
    // is a new directory, not the old one taken over.
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_FALSE(exists(planted + "/sub"));
    EXPECT_EQ(ask("COUNT").answer, "OK");
}

TEST_F(ControlTransportTest, PlantedTreesTooDeepToRemoveAreMovedAside)
{
    // Deeper than removal goes: renamed aside, so start-up still makes its own.
    const auto plantTree = [](std::string at) {
        // Makes 40 directories, one inside the other. A failed ASSERT leaves just the lambda, not
        // the test around it.
        for (int depth = 0; depth < 40; ++depth) {
            ASSERT_EQ(::mkdir(at.c_str(), 0755), 0);
            at += "/d";
        }
    };
    plantTree(path("bcclient_response"));
    plantTree(path("bcclient_ipc"));
    // A socket directory of our own would be kept; another user's is not.
    ASSERT_EQ(::chown(path("bcclient_ipc").c_str(), 65534, 65534), 0);
    // In place before the start, since the messages about moving the trees are logged during it.
    LogCapture log;
    startServer();
    EXPECT_TRUE(S_ISFIFO(modeOf(path("bcclient_response"))));
    EXPECT_EQ(modeOf(path("bcclient_ipc")) & 07777, 01777u);
    EXPECT_EQ(askPipe("COUNT").answer, "OK");
    EXPECT_EQ(ask("COUNT").answer, "OK");
    // Matches the new name up to "aside-", as the rest of it is not fixed.
    EXPECT_EQ(log.countContaining("IPC Server could not remove " + path("bcclient_response") +
                                  " and moved it aside to " + path("bcclient_response.aside-")),
              1u);
    EXPECT_EQ(log.countContaining("IPC Server could not remove " + path("bcclient_ipc") + " and moved it aside to " +
                                  path("bcclient_ipc.aside-")),
              1u);
    std::size_t aside = 0;
    // The names were collected beforehand, so removing trees inside the loop does not disturb it.
    for (const std::string& name : entries(dir_)) {
        if (name.find(".aside-") == std::string::npos)
            continue;
        ++aside;
        std::filesystem::remove_all(path(name));
    }
    EXPECT_EQ(aside, 2u);
}

TEST_F(ControlTransportTest, StartFailsWhenThePipeDirectoryIsMissing)
{
    PosixIPCServer::Options o = options();
    // The parent directory does not exist, so making the pipe fails with error 2, and start()
    // reports failure. A socket that cannot be bound, as in the next test, does not stop the
    // pipes.
    o.endpoints.requestPipe = wxString::FromUTF8(path("missing/bcclient"));
    LogCapture log;
    server_ = std::make_unique<PosixIPCServer>(nullptr, false, o);
    EXPECT_FALSE(server_->start());
    EXPECT_EQ(log.countContaining("IPC Server (mknod server pipe " + o.endpoints.requestPipe +
                                      ") failed, error 2 (No such file or directory)",
                                  wxLOG_Error),
              1u);
}

// A cleaner of the temp directory, or another user, takes a pipe away while
// the channel runs: the pipe is made afresh and used again; a FIFO someone
// else put there is not.
TEST_F(ControlTransportTest, PipesRemovedOrReplacedAreMadeAfresh)
{
    PosixIPCServer::Options o = options();
    o.pipeCheckInterval = std::chrono::milliseconds(10);
    startServer(o);
    const bool root = ::geteuid() == 0;
    for (const char* name : {"bcclient", "bcclient_response"}) {
        for (const bool foreign : {false, true}) {
            if (foreign && !root)
                continue;
            SCOPED_TRACE(std::string(name) + (foreign ? " replaced" : " removed"));
            const std::string at = path(name);
            ASSERT_EQ(::unlink(at.c_str()), 0);
            if (foreign) {
                // Made aside and moved in whole, as another user's own FIFO
                // would appear: never ours for a moment under the name.
                const std::string aside = at + ".planted";
                ASSERT_EQ(::mkfifo(aside.c_str(), 0666), 0);
                ASSERT_EQ(::chown(aside.c_str(), 65534, 65534), 0);
                ASSERT_EQ(::rename(aside.c_str(), at.c_str()), 0);
            }
            struct stat planted {};
            ::lstat(at.c_str(), &planted);
            ASSERT_TRUE(TestEventLoop::pumpUntil([&] {
                struct stat st;
                return ::lstat(at.c_str(), &st) == 0 && S_ISFIFO(st.st_mode) && st.st_uid == ::geteuid() &&
                       st.st_ino != planted.st_ino;
            }));
            EXPECT_EQ(modeOf(at) & 07777, 0666u);
            EXPECT_EQ(askPipe("COUNT").answer, "OK");
        }
    }
}

// Without its socket the channel does not start at all, and leaves nothing.
TEST_F(ControlTransportTest, SocketFailureFailsTheStartAndLeavesNoFiles)
{
    PosixIPCServer::Options o = options();
    // Longer than a socket address can hold.
    o.endpoints.socketDirectory = wxString::FromUTF8(path(std::string(100, 'd')));
    LogCapture log;
    server_ = std::make_unique<PosixIPCServer>(nullptr, false, o);
    EXPECT_FALSE(server_->start());
    const std::string line = "IPC Server bind AF_LOCAL socket failed, error 36 (File name too long)";
    EXPECT_EQ(log.countContaining(line, wxLOG_Error), 1u);
    EXPECT_EQ(server_->startFailure(), line);
    EXPECT_EQ(entries(dir_), std::vector<std::string>{});
}

// stop ends in every state a client can leave the channel in.

TEST_F(ControlTransportTest, StopEndsWithARequestWaitingForTheMainThread)
{
    startServer();
    // Read before the requests are sent, so that neither of their two wake-ups is missed.
    const std::uint64_t seen = TestEventLoop::app().wakeUps();
    ControlClient::Reply socketReply;
    // The request blocks until its connection ends, so it needs a thread of its own.
    std::thread socketWorker([&] { socketReply = client().request("COUNT"); });
    const int pipeFd = client().writeRequestPipe("COUNT\n");
    ASSERT_GE(pipeFd, 0);
    ::close(pipeFd);
    // Both requests are queued, and nothing handles them.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits without running the event loop, so both requests stay unhandled. The deadline keeps
    // the wait finite.
    std::uint64_t now = seen;
    while (now < seen + 2 && std::chrono::steady_clock::now() < until)
        now = TestEventLoop::app().waitForWakeUp(now, until);
    // Called on the very thread the requests wait for; stop must release them itself, or both
    // sides would wait for each other.
    server_->stop();
    socketWorker.join();
    EXPECT_TRUE(socketReply.closed);
    EXPECT_EQ(socketReply.answer, "");
    EXPECT_EQ(counted_.load(), 0);
    EXPECT_FALSE(exists(path("bcclient")));
}

TEST_F(ControlTransportTest, StopEndsWithARequestWaitingOnAWaiter)
{
    PosixIPCServer::Options o = options();
    // Far longer than the test should take, so stop has to cut the wait short. The answer still
    // names the configured 120 seconds.
    o.waiterTimeout = std::chrono::seconds(120);
    startServer(o);
    ControlClient::Reply reply;
    std::thread worker([&] { reply = client().request("WAIT,0,5,1"); });
    // The handler has to have run and registered its wait before stop, or the test would be about
    // a queued request instead.
    ASSERT_TRUE(pumpUntilCount(waitsRegistered_, 1));
    server_->stop();
    worker.join();
    EXPECT_EQ(reply.answer, "FAILED: API Timeout 120 sec");
}

TEST_F(ControlTransportTest, StopEndsWithAPipeClientThatNeverOpensTheResponsePipe)
{
    startServer();
    const int fd = client().writeRequestPipe("COUNT\n");
    ASSERT_GE(fd, 0);
    ::close(fd);
    // The handler has run, so its answer now waits for a reader of the response pipe that does not
    // come.
    ASSERT_TRUE(pumpUntilCount(counted_, 1));
    server_->stop();
    EXPECT_FALSE(exists(path("bcclient")));
}

TEST_F(ControlTransportTest, StopEndsWithPipeAndSocketClientsThatNeverRead)
{
    startServer();
    // The reader is open, so the answer is written, but nobody reads it.
    const int responseFd = ::open(path("bcclient_response").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(responseFd, 0);
    const int requestFd = client().writeRequestPipe("BIG\n");
    ASSERT_GE(requestFd, 0);
    ::close(requestFd);
    const int socketFd = client().connectSocket();
    ASSERT_GE(socketFd, 0);
    ASSERT_TRUE(ControlClient::sendAll(socketFd, "BIG\x04"));
    // Both answers have been handed to the transports.
    std::atomic<int> big{0};
    // Replaces the handler after the requests were sent. That is in time, because handlers run on
    // the main thread, which runs its loop only in the wait below.
    server_->commands().add("BIG", [&](IPCCommandContext&) {
        ++big;
        return wxString(bigAnswerSize_, 'x');
    });
    ASSERT_TRUE(pumpUntilCount(big, 2));
    // Both clients are still open here, so stop gets no help from a connection going away.
    server_->stop();
    ::close(responseFd);
    ::close(socketFd);
}

TEST_F(ControlTransportTest, StopEndsWithIdleConnections)
{
    startServer();
    std::vector<int> idle;
    for (int i = 0; i < 10; ++i) {
        idle.push_back(client().connectSocket());
        ASSERT_GE(idle.back(), 0);
    }
    // One connection holds half a request, the other nine have sent nothing.
    ASSERT_TRUE(ControlClient::sendAll(idle[0], "COU"));
    server_->stop();
    for (int fd : idle) {
        // The clients must see their connections closed, not just find that new ones are refused.
        EXPECT_TRUE(ControlClient::peerClosed(fd, std::chrono::seconds(5)));
        ::close(fd);
    }
}

TEST_F(ControlTransportTest, ProcessRequestAfterStopAnswersAtOnce)
{
    startServer();
    server_->stop();
    // Differs from the expected empty answer, so a call that left it unwritten would be noticed.
    std::string answer = "unset";
    // Runs on a worker, as a request from a transport would. The main thread is held in join(), so
    // a request queued to it would hang the test.
    std::thread worker([&] { answer = server_->processRequest("COUNT", true).utf8_string(); });
    worker.join();
    EXPECT_EQ(answer, "");
}
