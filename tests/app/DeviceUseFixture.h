#pragma once
// Fixture for the tests of using and releasing devices, device passwords,
// auto-use rules and client hooks: a real LocalApplication on the test
// program's application object, its settings in a fresh temporary directory,
// a DeviceUse whose delays are recorded instead of waited out and whose clock
// the test sets, and a fake USB device bridge that records how it was made.
// Everything runs on the test's (main) thread.

#include <array>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>
#include <wx/string.h>

#include "app/DeviceUse.h"
#include "app/LocalApplication.h"
#include "connection/ClientDriver.h"
#include "events/ConnectionEvent.h"
#include "events/DelayedEventPoster.h"
#include "events/DeviceEvent.h"
#include "events/EventBus.h"
#include "events/EventIds.h"
#include "support/TestEventLoop.h"

// Keeps every delayed post with its delay; fire() queues them as if their
// time had come.
class RecordingPoster : public DelayedEventPoster {
public:
    struct Post {
        std::chrono::milliseconds delay;
        std::unique_ptr<wxThreadEvent> event;
    };

    void postAfter(std::chrono::milliseconds delay, std::unique_ptr<wxThreadEvent> event) override
    {
        posts.push_back({delay, std::move(event)});
    }
    // Queues every recorded event on the application object and forgets them.
    void fire();

    std::vector<Post> posts;
};

// A bridge that only counts: start() answers startResult.
class FakeBridge : public ClientDriver {
public:
    explicit FakeBridge(bool startResult) : startResult_(startResult) {}
    bool start(Application*) override
    {
        ++starts;
        return startResult_;
    }
    void stop() override {}
    void beforeUnbind(std::uint32_t) override {}
    void handleSetDriverDebugLevel(wxThreadEvent&) override {}
    void handleDriverCommand(wxThreadEvent&) override {}
    int boundDeviceCount() override { return 0; }
    void driverTxPut(MessagePtr, std::uint16_t) override {}
    void handleDriverRxMsg(MessagePtr) override {}

    int starts = 0;

private:
    bool startResult_;
};

class DeviceUseFixture : public EventLoopTest {
protected:
    DeviceUseFixture();
    ~DeviceUseFixture() override;

    // A connected server (state 3) with serial, name and interface, stored in
    // the table through the table's own code.
    ConnectionEvent addServer(std::uint16_t connectionId, const wxString& serial, const wxString& name = "server",
                              const wxString& interfaceName = "", const wxString& host = "10.0.0.5");
    // The server's record goes, as when its connection closes.
    void removeServer(std::uint16_t connectionId);
    // A device of that server put straight into its record (no report, so no
    // auto-use decision); bound to this client when mine is true.
    DeviceEvent addDevice(std::uint16_t connectionId, std::uint32_t address, std::uint16_t idVendor = 0x0403,
                          std::uint16_t idProduct = 0x6001, std::uint8_t state = 1, bool mine = false);
    // The same device as the server would report it (for serverTable.applyDeviceEvent).
    DeviceEvent report(std::uint16_t connectionId, std::uint32_t address, std::uint8_t state,
                       std::uint16_t idVendor = 0x0403, std::uint16_t idProduct = 0x6001);

    // The settings value, or "<missing>".
    wxString setting(const wxString& key);
    // The settings file's bytes as text (flushed first).
    wxString settingsFileText();
    // The application as the command line with these options (empty ones
    // skipped) leaves it.
    void startedWith(std::initializer_list<const char*> options);
    // Makes the bridge factory hand out fake bridges that start (or not).
    void useFakeBridge(bool starts = true);

    wxString dir;
    std::unique_ptr<LocalApplication> app;
    std::shared_ptr<RecordingPoster> poster = std::make_shared<RecordingPoster>();
    std::int64_t nowMs = 1'000'000;
    std::unique_ptr<DeviceUse> use;
    int bridgesMade = 0;
    FakeBridge* lastBridge = nullptr;
};

// An event of the id carrying a copy of payload.
template <class T> wxThreadEvent eventWith(int id, const T& payload)
{
    wxThreadEvent e(wxEVT_THREAD, id);
    e.SetPayload(payload);
    return e;
}

QualifiedAddressPayload device(std::uint32_t address, std::uint16_t connectionId);
