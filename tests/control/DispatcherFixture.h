#pragma once
// The real control server with the real command set, on endpoints of its
// own, in front of an application with a table of servers of the test's own.
// The test's main thread handles the events; requests run on worker threads
// (ControlChannelTest::ask and askPipe). Every thread event a command posts is
// recorded, and describe() turns it into a short text for tables of cases.

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ControlChannelFixture.h"
#include "app/ServerTable.h"
#include "app/ServerTableTexts.h"
#include "events/ConnectionEvent.h"
#include "events/DeviceEvent.h"
#include "support/TestApplication.h"

// A TestApplication that keeps a table of servers and records what the
// control API asks of the application core.
class DispatcherApplication : public TestApplication {
public:
    ServerTableView* getServerTableView() override { return &texts; }
    bool getAutoFindDefault() override { return autoFindDefault; }
    wxString getInvocationName() override { return invocationName; }
    void setDeleteConfigOnExit() override { deleteConfigOnExit = true; }

    // Adds (or replaces) a server's snapshot; main thread.
    ConnectionEvent& addServer(std::uint16_t connectionId, const wxString& hostname,
                               const wxString& serverName = "office");
    // Appends a device record to a server added before, after fill has set
    // what the test needs beyond the defaults; main thread.
    DeviceEvent addDevice(std::uint16_t connectionId, std::uint32_t address, const wxString& product = "USB Disk",
                          const std::function<void(DeviceEvent&)>& fill = {});

    bool autoFindDefault = true;
    wxString invocationName = "bcclient";
    bool deleteConfigOnExit = false;

    ServerTable table{[](const ConnectionEvent& c) { return c.serverSerial; }};
    ServerTableTexts texts{table, *this};
};

class DispatcherTest : public ControlChannelTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the server on this test's endpoints, in front of app_.
    void startDispatcher(bool serviceMode = false,
                         std::chrono::milliseconds waiterTimeout = IPCServer::DEFAULT_WAITER_TIMEOUT);

    // The events posted since the last call (every id but the request's own),
    // each as describe() gives it; handles the pending events first.
    std::vector<std::string> posted();

    // "<id>" and, after a blank, the payload: "Q <address> <connection id>",
    // "A <address> <connection id> '<text>'", "S '<text>'", "H '<host>' <port>",
    // "R '<serial>' '<host>' <port>", "N '<host>' <port> '<name>'",
    // "D <address> <connection id> <state>", "C '<target>'",
    // "X <confirm>", "T '<event text>'"; no payload: the id alone.
    static std::string describe(const wxThreadEvent& event);

    DispatcherApplication app_;
    std::unique_ptr<EventRecorder> recorder_;
};
