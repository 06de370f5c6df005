#pragma once
// A test with the scripted rendezvous server on 127.0.0.2: its main and
// alternative ports, and its settings changed through the script. Owned by
// the test thread.

#include <gtest/gtest.h>

#include <string>

#include "support/RendezvousScript.h"

class RendezvousServerFixture : public ::testing::Test {
protected:
    RendezvousScript server;
    int port = 0;
    int altPort = 0;

    void SetUp() override
    {
        ASSERT_TRUE(server.start({"server", "--bind", "127.0.0.2"}));
        const auto ready = server.waitFor("ready");
        ASSERT_TRUE(ready);
        port = static_cast<int>(ready->number("port"));
        altPort = static_cast<int>(ready->number("alt"));
    }

    void configure(const std::string& settings)
    {
        ASSERT_TRUE(server.send("config " + settings));
        ASSERT_TRUE(server.waitFor("configured"));
    }
};
