#pragma once
// The application's table of servers and their devices: the records
// (connection id -> ConnectionState), the connection-list lock that guards
// them, and the per-device lists purged when a connection goes (deferred
// uses, devices this client was kicked off, passwords waiting for a bind).
// Other parts reach them only through the operations below.
//
// Threads: the handlers run on the main thread. The look-ups and readTable
// take the connection-list lock themselves and may be called from any thread
// that holds neither the settings lock nor the connection manager's map lock
// (the lock order is: connection-list lock first). The per-device lists are
// touched only on the main thread.
//
// Lock rule: the connection-list lock is a plain (non-recursive) mutex that
// each handler and look-up keeps from start to end, including the auto-use decision and the queuing
// of events. Code called with it held (the auto-use decision, readTable's
// function) must never call back into a locking method of this class.

#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <wx/event.h>
#include <wx/string.h>

#include "events/AddressConnIdStringPayload.h"
#include "events/ConnectionEvent.h"
#include "events/ConnectionState.h"
#include "events/DeviceEvent.h"
#include "events/QualifiedAddressPayload.h"

using ConnectionStateMap = std::unordered_map<std::uint16_t, std::unique_ptr<ConnectionState>>;

class ServerTable {
public:
    // The server key K of a server's settings keys (auto-use rules): the
    // application's getQualifiedServerName of the snapshot's name, serial and
    // interface name.
    using ServerKeyFunction = std::function<wxString(const ConnectionEvent&)>;
    // Decides auto-use for a device reported free, called with the lock held;
    // true when a rule applied (it has then queued the use itself).
    using AutoUseDecision = std::function<bool(const DeviceEvent& device, const ConnectionEvent& server)>;

    explicit ServerTable(ServerKeyFunction serverKey);
    ServerTable(const ServerTable&) = delete;
    ServerTable& operator=(const ServerTable&) = delete;

    // Installs the auto-use decision (main thread, before events flow). Until
    // one is installed no rule ever applies.
    void setAutoUseDecision(AutoUseDecision decision);

    // Thread-event handlers (main thread). The first three call Skip on every path.
    void handleConnectionState(wxThreadEvent& event);   // EVENT_CONNECTION_STATE, ConnectionEvent
    void handleDeviceState(wxThreadEvent& event);       // EVENT_DEVICE_STATE, DeviceEvent
    void handleOSTtyDeviceBound(wxThreadEvent& event);  // EVENT_OS_TTY_DEVICE_BOUND, OsDeviceBoundEventPayload
    void handleStopUsingAll(wxThreadEvent& event);      // EVENT_STOP_USING_ALL, StringPayload
    void handleStopUsingAllLocal(wxThreadEvent& event); // EVENT_STOP_USING_ALL_LOCAL, nothing

    // The same steps on a record, for callers that already hold the record
    // out of an event (main thread; they take the lock).
    void applyConnectionEvent(const ConnectionEvent& snapshot);
    void applyDeviceEvent(const DeviceEvent& report);

    // Look-ups of the USB device bridge. The device is the first with that
    // address in the records whose snapshot has that connection id. When
    // there is none the result is empty / only found is set (to false) and
    // the other outputs are left as they were.
    wxString lookupDeviceSerial(std::uint16_t connectionId, std::uint32_t address, std::uint16_t& idVendor,
                                std::uint16_t& idProduct, bool& found);
    void lookupDeviceParentHub(std::uint16_t connectionId, std::uint32_t address, std::uint32_t& parentHubAddress,
                               std::array<std::uint8_t, 16>& parentHubContainerID,
                               std::uint8_t& parentHubContainerIDPrefix, std::uint8_t& parentHubPort, bool& found);

    // Look-ups of the control API's address parsing and device texts.
    // The connection id of the first record, in table order, whose snapshot's
    // hostname has the length of hostname and equals it ignoring case.
    bool findConnectionByHostname(const wxString& hostname, std::uint16_t& connectionId);
    // Copies of the device (connection id, address) and of its server's
    // snapshot; false when either is missing (outputs untouched then).
    bool copyDevice(std::uint16_t connectionId, std::uint32_t address, DeviceEvent& device,
                    ConnectionEvent* server = nullptr);

    // Runs fn on the table with the connection-list lock held (for the state
    // texts and other readers). fn may take the settings lock or the
    // connection manager's map lock, and must not call this object.
    void readTable(const std::function<void(const ConnectionStateMap&)>& fn);

    // The server key of a snapshot (K of the auto-use keys).
    wxString serverKey(const ConnectionEvent& server) const;

    // The table held across a whole handler of the use, password, auto-use
    // and hook logic (hooks, settings and queued events included). While it
    // is held only the *Held look-ups and the list operations below may be
    // used. The try form answers an unowned lock when another holds it.
    [[nodiscard]] std::unique_lock<std::mutex> hold();
    [[nodiscard]] std::unique_lock<std::mutex> hold(std::try_to_lock_t);
    // The record stored under connectionId, or nullptr (table held).
    ConnectionState* recordHeld(std::uint16_t connectionId);
    // A copy of the record's device with this address when its own
    // connection id is connectionId, else nothing (table held).
    static std::optional<DeviceEvent> findDevice(const ConnectionState& record, std::uint32_t address,
                                                 std::uint16_t connectionId);
    // Stores a whole record as it is, replacing the one under its
    // connection id (for builders of whole tables; takes the lock).
    void storeRecord(std::unique_ptr<ConnectionState> record);
    // Every record (table held).
    const ConnectionStateMap& recordsHeld() const { return connectionStates_; }

    // The per-device lists (main thread; held or not).
    void deferDevice(const QualifiedAddressPayload& device);
    void noteKickedOff(const QualifiedAddressPayload& device);
    // Removes the device from the kicked-off list; true when it was there.
    bool takeKickedOff(std::uint32_t address, std::uint16_t connectionId);
    // The password to send with the device's next bind (replaces one set before).
    void setPendingPassword(std::uint32_t address, std::uint16_t connectionId, const wxString& password);
    void dropPendingPassword(std::uint32_t address, std::uint16_t connectionId);
    void clearPendingPasswords();
    // Removes and answers the device's pending password, if any.
    std::optional<wxString> takePendingPassword(std::uint32_t address, std::uint16_t connectionId);
    const std::list<QualifiedAddressPayload>& deferredDevices() const { return deferredDevices_; }
    const std::list<QualifiedAddressPayload>& kickedOffDevices() const { return kickedOffDevices_; }
    const std::list<AddressConnIdStringPayload>& pendingPasswords() const { return devicePasswords_; }

    // Binds (unbinds) this part's handlers on the application object.
    void bindHandlers(wxEvtHandler& on);
    void unbindHandlers(wxEvtHandler& on);

private:
    void purgeConnection(std::uint16_t connectionId);
    std::optional<DeviceEvent> findDeviceByConnection(std::uint16_t connectionId, std::uint32_t address);
    // Hook for a device the server reports free; answers whether an
    // auto-use rule took it.
    bool onDeviceReportedFree(const DeviceEvent& device, const ConnectionEvent& server);
    bool takeDeferred(std::uint32_t address, std::uint16_t connectionId);
    static bool designationMatches(const wxString& designation, const ConnectionEvent& server);

    ConnectionStateMap connectionStates_;
    std::mutex connectionListLock_;
    std::list<QualifiedAddressPayload> deferredDevices_;
    std::list<QualifiedAddressPayload> kickedOffDevices_;
    std::list<AddressConnIdStringPayload> devicePasswords_;
    ServerKeyFunction serverKey_;
    AutoUseDecision autoUseDecision_;
};
