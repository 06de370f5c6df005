#pragma once
// What the application keeps per connection in its server table: the
// latest connection snapshot, the connection's devices and the operating-system
// names recorded for them. Never travels in an event. Created, changed and
// deleted by the application core only, under its connection-list lock;
// readers on other threads take that lock too.

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <wx/object.h>
#include <wx/string.h>

#include "events/ConnectionEvent.h"
#include "events/DeviceEvent.h"
#include "events/DeviceRecords.h"

class ConnectionState : public wxObject {
public:
    ConnectionState();
    explicit ConnectionState(const ConnectionEvent& snapshot);
    ConnectionState(const ConnectionState&) = delete;
    ConnectionState& operator=(const ConnectionState&) = delete;
    ~ConnectionState() override;

    // A copy of the device with this address, or nothing.
    std::optional<DeviceEvent> findDevice(std::uint32_t address) const;

    std::unique_ptr<ConnectionEvent> connection; // the latest snapshot, owned
    DeviceRecords devices;
    bool deviceLimitLogged = false;                            // the refusal beyond the record limit was logged
    std::unordered_map<std::uint32_t, wxString> osDeviceNames; // device address -> tty name
};
