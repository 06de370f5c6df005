// The client side of the control channel, sendIpcRequest.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <poll.h>

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>

#include "ControlChannelFixture.h"
#include "control/IPCClient.h"
#include "support/ImpostorListener.h"

using IPCClientTest = ControlChannelTest;

namespace {

// A server of this user that takes one connection, waits until its whole
// request has arrived, and then closes it: after reading the request (an
// empty answer) or without reading it (a server that never took it).
class OneConnectionServer {
public:
    OneConnectionServer(const std::string& socketDirectory, bool readRequest)
    {
        ::mkdir(socketDirectory.c_str(), 0700);
        const std::string socketPath = socketDirectory + "/socket";
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
        ::unlink(socketPath.c_str());
        listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        listening_ = ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::listen(listenFd_, 1) == 0;
        if (listening_)
            thread_ = std::thread([this, readRequest] { serve(readRequest); });
    }
    ~OneConnectionServer()
    {
        if (thread_.joinable())
            thread_.join();
        ::close(listenFd_);
    }
    bool listening() const { return listening_; }

private:
    void serve(bool readRequest)
    {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        char buffer[256];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0)
                break;
            const ssize_t seen = ::recv(fd, buffer, sizeof buffer, MSG_PEEK);
            if (seen <= 0 || std::memchr(buffer, 0x04, static_cast<std::size_t>(seen)) != nullptr) {
                if (readRequest && seen > 0)
                    ::recv(fd, buffer, static_cast<std::size_t>(seen), 0);
                break;
            }
        }
        ::close(fd);
    }

    int listenFd_ = -1;
    bool listening_ = false;
    std::thread thread_;
};

} // namespace

TEST_F(IPCClientTest, ControlModeTellsAnUntakenRequestFromAnEmptyAnswer)
{
    const struct {
        const char* name;
        bool serverReadsRequest;
        bool controlModeAnswered; // else an error
    } cases[] = {
        {"closed after taking the request", true, true},
        {"closed without taking the request", false, false},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string socketDirectory = path("ipc" + std::to_string(++round));
        wxString answer = "untouched", error;
        {
            OneConnectionServer server(socketDirectory, c.serverReadsRequest);
            ASSERT_TRUE(server.listening());
            // The start-up probe still takes any closed connection for a running instance.
            EXPECT_TRUE(sendIpcRequest("LIST", answer, error, wxString::FromUTF8(socketDirectory)));
            EXPECT_EQ(answer, "");
        }
        answer = "untouched";
        OneConnectionServer server(socketDirectory, c.serverReadsRequest);
        ASSERT_TRUE(server.listening());
        EXPECT_EQ(sendControlRequest("LIST", answer, error, wxString::FromUTF8(socketDirectory)),
                  c.controlModeAnswered);
        if (c.controlModeAnswered) {
            EXPECT_EQ(answer, "");
        } else {
            EXPECT_EQ(error, "IPC client got no answer: the connection closed before any answer byte");
        }
    }
}

TEST_F(IPCClientTest, NoRunningInstanceGivesTheConnectErrorText)
{
    // The preset text shows that a failed request leaves the caller's answer alone.
    wxString answer = "untouched";
    wxString error;
    EXPECT_FALSE(sendIpcRequest("LIST", answer, error, wxString::FromUTF8(path("bcclient_ipc"))));
    // Error 2 is ENOENT: nothing has created the directory, so the socket path doesn't exist.
    EXPECT_EQ(error, "IPC client AF_UNIX connect error 2 (No such file or directory). Make sure the "
                     "client is already running before calling the IPC");
    EXPECT_EQ(answer, "untouched");
}

TEST_F(IPCClientTest, SocketThatRefusesGivesTheConnectErrorText)
{
    // A socket file nobody listens on.
    ASSERT_EQ(::mkdir(path("bcclient_ipc").c_str(), 0700), 0);
    // bind() creates the socket file and close() leaves it behind. As listen() is never called,
    // connecting finds the file but is refused, which gives error 111 on Linux instead of 2.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = path("bcclient_ipc/socket");
    // The structure starts zeroed and the last byte is never written, so the path stays
    // terminated; a longer path would be cut.
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    wxString answer, error;
    EXPECT_FALSE(sendIpcRequest("LIST", answer, error, wxString::FromUTF8(path("bcclient_ipc"))));
    EXPECT_EQ(error, "IPC client AF_UNIX connect error 111 (Connection refused). Make sure the "
                     "client is already running before calling the IPC");
}

// The request carries a password, so the client has to check who serves the socket after
// connecting and before it sends anything. The impostor's count of received bytes proves that
// order.
TEST_F(IPCClientTest, ServerOfAnotherUserGetsNoRequest)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to serve the socket as another user";
    constexpr uid_t NOBODY = 65534;
    // Made here: the test's own directory is not writable by that user.
    ASSERT_EQ(::mkdir(path("bcclient_ipc").c_str(), 0777), 0);
    // mkdir() applies the umask, so 0777 may come out as 0755 under a umask of 022. chmod() sets
    // the full mode, which the other user needs to create the socket here.
    ASSERT_EQ(::chmod(path("bcclient_ipc").c_str(), 0777), 0);
    const std::string socketPath = path("bcclient_ipc/socket");
    ImpostorListener impostor(path("bcclient_ipc"), NOBODY);
    ASSERT_TRUE(impostor.listening());

    wxString answer = "untouched", error;
    EXPECT_FALSE(sendIpcRequest("USE,1,MyDevicePassword", answer, error, wxString::FromUTF8(path("bcclient_ipc"))));
    EXPECT_EQ(error, "IPC client refused " + socketPath + ": it is served by uid 65534, not by root or this user");
    EXPECT_EQ(answer, "untouched");
    EXPECT_EQ(impostor.received(), 0) << "the impostor saw the connection but no request";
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
    // The cases cover non-ASCII text in both directions, and a newline and commas, none of which
    // may end or split a request on the socket.
    for (const auto& c : cases) {
        wxString answer, error;
        bool ok = false;
        // sendIpcRequest blocks until the answer comes, while the server needs the main thread to
        // handle the request, so the call goes to a worker. The result comes back through the
        // captured variables; the returned Reply is just a filler.
        run([&] {
            ok = sendIpcRequest(wxString::FromUTF8(c.request), answer, error, socketDirectory);
            return ControlClient::Reply();
        });
        EXPECT_TRUE(ok) << error;
        EXPECT_EQ(answer, wxString::FromUTF8(c.answer));
    }

    // 100017 bytes are 195 chunks of 512 and a rest of 177, so the client has to join many reads
    // and keep the short last one.
    bigAnswerSize_ = 100000 + 17; // not a multiple of the 512-byte chunks
    wxString answer, error;
    run([&] {
        sendIpcRequest("BIG", answer, error, socketDirectory);
        return ControlClient::Reply();
    });
    EXPECT_EQ(answer.length(), bigAnswerSize_);
}

// The return value, not the text, tells success from failure: an empty answer must still give true
// and overwrite the preset text.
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
    // Default-constructed, unlike the endpoints of the other tests. The socket path is the
    // directory with "/socket" added.
    const IPCEndpoints endpoints;
    EXPECT_EQ(endpoints.requestPipe, "/tmp/bcclient");
    EXPECT_EQ(endpoints.responsePipe, "/tmp/bcclient_response");
    EXPECT_EQ(endpoints.socketPath(), "/tmp/bcclient_ipc/socket");
}
