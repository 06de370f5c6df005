#pragma once
// Shared set-up of the SkyReach tests: a private network namespace entered by the test
// thread, its loopback carrying 127.0.0.2 (the client) and 127.0.0.3 (the peer), and UDP
// sockets bound there that stand in for the two ends of a punched path.
// Owned by one test thread.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "lookup/SkyReachTransport.h"
#include "support/NetNamespaceTest.h"

inline sockaddr_storage boundAddressOf(int fd)
{
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return a;
}

inline sockaddr_in asIPv4(const sockaddr_storage& a)
{
    sockaddr_in in{};
    std::memcpy(&in, &a, sizeof in);
    return in;
}

inline std::string endpointText(const sockaddr_storage& a)
{
    const sockaddr_in in = asIPv4(a);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(in.sin_port));
}

class SkyReachNamespaceTest : public NetNamespaceTest {
protected:
    static constexpr const char* kClientIp = "127.0.0.2";
    static constexpr const char* kPeerIp = "127.0.0.3";

    void SetUp() override
    {
        NetNamespaceTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        for (const char* ip : {kClientIp, kPeerIp})
            ASSERT_EQ(ns().run({"ip", "addr", "add", std::string(ip) + "/8", "dev", "lo"}).exitCode, 0);
    }

    static int udpSocket(const char* ip)
    {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, ip, &a.sin_addr);
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // The two ends of one path: the client's socket on 127.0.0.2 and the peer's on 127.0.0.3.
    struct Ends {
        SkyReachPath client;
        SkyReachPath peer;
    };
    static Ends makeEnds(std::uint8_t clientServerMode = 0)
    {
        Ends e;
        e.client.socket = udpSocket(kClientIp);
        e.peer.socket = udpSocket(kPeerIp);
        e.client.localAddress = e.peer.peerAddress = boundAddressOf(e.client.socket);
        e.peer.localAddress = e.client.peerAddress = boundAddressOf(e.peer.socket);
        for (std::size_t i = 0; i < 16; ++i) {
            e.client.peerId[i] = static_cast<std::uint8_t>(0x10 + i);
            e.peer.peerId[i] = static_cast<std::uint8_t>(0x80 + i);
        }
        e.client.serverMode = clientServerMode;
        e.peer.serverMode = clientServerMode ? 0 : 1;
        return e;
    }
};
