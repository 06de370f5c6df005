#include "base/HostAndPort.h"

#include <gtest/gtest.h>

namespace {

struct Address {
    const char* text;
    const char* host;
    std::int32_t port;
};

TEST(ParseHostAndPort, Table)
{
    const Address cases[] = {
        {"myserver", "myserver", 7575},
        {"myserver:7576", "myserver", 7576},
        {"  myserver:7576 \t\r\n", "myserver", 7576},
        {"192.168.1.10:80", "192.168.1.10", 80},
        {"192.168.1.10", "192.168.1.10", 7575},
        // Bracketed IPv6: the brackets are not part of the host the lookup gets.
        {"[fe80::1]:7580", "fe80::1", 7580},
        {"[fe80::1]", "fe80::1", 7575},
        {"[::1]:7575", "::1", 7575},
        {" [::1] ", "::1", 7575},
        {"[fe80::1]:", "fe80::1", 0},
        // Something after the bracket that is not ":port" keeps the text whole.
        {"[fe80::1]x", "[fe80::1]x", 7575},
        // Bare IPv6 cannot carry a port.
        {"fe80::1", "fe80::1", 7575},
        {"fe80::1:80", "fe80::1:80", 7575},
        // strtol rules for the port.
        {"myserver: 80", "myserver", 80},
        {"myserver :80", "myserver ", 80},
        {"myserver:80abc", "myserver", 80},
        {"myserver:+81", "myserver", 81},
        {"myserver:-1", "myserver", -1},
        {"myserver:99999", "myserver", 99999},
        {"myserver:2147483647", "myserver", 2147483647},
        // No readable port: 0.
        {"myserver:", "myserver", 0},
        {"myserver:abc", "myserver", 0},
        {"myserver:99999999999", "myserver", 0},
        {"myserver:2147483648", "myserver", 0},
        {"", "", 7575},
        {" \t ", "", 7575},
        {":80", "", 80},
    };
    for (const Address& c : cases) {
        wxString host = "stale";
        std::int32_t port = -12345;
        parseHostAndPort(c.text, host, port);
        EXPECT_EQ(host, c.host) << '"' << c.text << '"';
        EXPECT_EQ(port, c.port) << '"' << c.text << '"';
    }
}

} // namespace
