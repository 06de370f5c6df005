#pragma once
// A stand-in for the connection a protocol handler serves: hello fields that
// a test sets, a transport address, and a send queue that keeps every message
// the handler queues (decoded with the fake server's own codec on request).
// The fields are set before the handler is made; queueTxMsg and the queries
// may be used from any thread.

#include "connection/ProtocolLink.h"
#include "support/FakeCodec.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

class FakeProtocolLink : public ProtocolLink {
public:
    struct Fields {
        std::uint16_t connectionId = 1;
        wxString serverSerial = "SERIAL-A";
        wxString serverName = "Server A";
        wxString serverInterfaceName = "eth0";
        wxString serverHostname = "server-a";
        std::uint8_t major = 6, minor = 0, revision = 2;
        std::array<std::uint8_t, 16> uuid{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
        bool uaspSupported = false;
        wxString transportHost = "server-a.example";
        int transportPort = 7575;
        wxString transportAddressText = "192.0.2.10";
    };

    FakeProtocolLink() = default;
    explicit FakeProtocolLink(const Fields& fields) : fields_(fields) {}
    ~FakeProtocolLink() override;

    std::uint16_t connectionId() const override { return fields_.connectionId; }
    wxString serverSerial() const override { return fields_.serverSerial; }
    wxString serverName() const override;
    wxString serverInterfaceName() const override { return fields_.serverInterfaceName; }
    wxString serverHostname() const override { return fields_.serverHostname; }
    std::uint8_t serverMajor() const override { return fields_.major; }
    std::uint8_t serverMinor() const override { return fields_.minor; }
    std::uint8_t serverRevision() const override { return fields_.revision; }
    std::array<std::uint8_t, 16> uuid() const override { return fields_.uuid; }
    bool uaspSupported() const override { return fields_.uaspSupported; }
    wxString transportHost() const override { return fields_.transportHost; }
    int transportPort() const override { return fields_.transportPort; }
    wxString transportAddressText() const override { return fields_.transportAddressText; }
    void queueTxMsg(MessagePtr msg) override;

    // The current name may change while a handler runs (a configuration change).
    void setServerName(const wxString& name);

    // Every queued message as the fake server decodes it, in order; a
    // message whose bytes do not decode appears with type 255 and no payload.
    std::vector<FakeMessage> sent() const;
    // The raw bytes of every queued message.
    std::vector<std::vector<std::uint8_t>> sentBytes() const;
    std::size_t sentCount() const;
    void clearSent();

private:
    Fields fields_;
    mutable std::mutex lock_;
    std::vector<std::vector<std::uint8_t>> sent_;
};
