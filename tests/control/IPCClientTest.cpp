// The client side of the control channel, sendIpcRequest.

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <gtest/gtest.h>

#include "ControlChannelFixture.h"
#include "control/IPCClient.h"

using IPCClientTest = ControlChannelTest;

TEST_F(IPCClientTest, NoRunningInstanceGivesTheConnectErrorText)
{
    wxString answer = "untouched";
    wxString error;
    EXPECT_FALSE(sendIpcRequest("LIST", answer, error, wxString::FromUTF8(path("bcclient_ipc"))));
    EXPECT_EQ(error, "IPC client AF_UNIX connect error 2 (No such file or directory). Make sure the "
                     "client is already running before calling the IPC");
    EXPECT_EQ(answer, "untouched");
}

TEST_F(IPCClientTest, SocketThatRefusesGivesTheConnectErrorText)
{
    // A socket file nobody listens on.
    ASSERT_EQ(::mkdir(path("bcclient_ipc").c_str(), 0700), 0);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = path("bcclient_ipc/socket");
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    wxString answer, error;
    EXPECT_FALSE(sendIpcRequest("LIST", answer, error, wxString::FromUTF8(path("bcclient_ipc"))));
    EXPECT_EQ(error, "IPC client AF_UNIX connect error 111 (Connection refused). Make sure the "
                     "client is already running before calling the IPC");
}

TEST_F(IPCClientTest, ServerOfAnotherUserGetsNoRequest)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to serve the socket as another user";
    constexpr uid_t NOBODY = 65534;
    ASSERT_EQ(::mkdir(path("bcclient_ipc").c_str(), 0777), 0);
    ASSERT_EQ(::chmod(path("bcclient_ipc").c_str(), 0777), 0);
    const std::string socketPath = path("bcclient_ipc/socket");
    int ready[2], report[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The impostor: listens at the path as another user and reports how
        // many request bytes reached it.
        if (::setresgid(NOBODY, NOBODY, NOBODY) != 0 || ::setresuid(NOBODY, NOBODY, NOBODY) != 0)
            ::_exit(1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0)
            ::_exit(2);
        (void)!::write(ready[1], "r", 1);
        long received = -1;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) == 1) {
            const int c = ::accept(fd, nullptr, nullptr);
            received = 0;
            char buffer[256];
            for (ssize_t n; (n = ::read(c, buffer, sizeof buffer)) > 0;)
                received += n;
        }
        (void)!::write(report[1], &received, sizeof received);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(report[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);

    wxString answer = "untouched", error;
    EXPECT_FALSE(sendIpcRequest("USE,1,MyDevicePassword", answer, error, wxString::FromUTF8(path("bcclient_ipc"))));
    EXPECT_EQ(error, "IPC client refused " + socketPath + ": it is served by uid 65534, not by root or this user");
    EXPECT_EQ(answer, "untouched");
    long received = -2;
    EXPECT_EQ(::read(report[0], &received, sizeof received), static_cast<ssize_t>(sizeof received));
    EXPECT_EQ(received, 0) << "the impostor saw the connection but no request";
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(ready[0]);
    ::close(report[0]);
}

TEST_F(IPCClientTest, SendsTheRequestAndReadsTheWholeAnswer)
{
    startServer();
    const wxString socketDirectory = wxString::FromUTF8(path("bcclient_ipc"));
    const struct {
        const char* request; // UTF-8
        const char* answer;
    } cases[] = {
        {"COUNT", "OK"},
        {"ECHO,\xc3\xa9t\xc3\xa9", "ECHO,\xc3\xa9t\xc3\xa9"},
        {"ECHO,a\nb,c", "ECHO,a\nb,c"},
    };
    for (const auto& c : cases) {
        wxString answer, error;
        bool ok = false;
        run([&] {
            ok = sendIpcRequest(wxString::FromUTF8(c.request), answer, error, socketDirectory);
            return ControlClient::Reply();
        });
        EXPECT_TRUE(ok) << error;
        EXPECT_EQ(answer, wxString::FromUTF8(c.answer));
    }

    bigAnswerSize_ = 100000 + 17; // not a multiple of the 512-byte chunks
    wxString answer, error;
    run([&] {
        sendIpcRequest("BIG", answer, error, socketDirectory);
        return ControlClient::Reply();
    });
    EXPECT_EQ(answer.length(), bigAnswerSize_);
}

TEST_F(IPCClientTest, EmptyAnswerIsAnAnswer)
{
    startServer();
    server_->commands().add("SILENT", [](IPCCommandContext&) { return wxString(); });
    wxString answer = "untouched", error;
    bool ok = false;
    run([&] {
        ok = sendIpcRequest("SILENT", answer, error, wxString::FromUTF8(path("bcclient_ipc")));
        return ControlClient::Reply();
    });
    EXPECT_TRUE(ok);
    EXPECT_EQ(answer, "");
}

TEST_F(IPCClientTest, DefaultsAreTheFixedPaths)
{
    const IPCEndpoints endpoints;
    EXPECT_EQ(endpoints.requestPipe, "/tmp/bcclient");
    EXPECT_EQ(endpoints.responsePipe, "/tmp/bcclient_response");
    EXPECT_EQ(endpoints.socketPath(), "/tmp/bcclient_ipc/socket");
}
