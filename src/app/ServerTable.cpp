#include "app/ServerTable.h"

#include "app/HandlerTable.h"
#include "events/EventBus.h"
#include "events/EventIds.h"
#include "events/OsDeviceBoundEventPayload.h"
#include "events/PayloadAccess.h"
#include "events/StringPayload.h"
#include "lookup/SkyReachAddress.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <wx/log.h>

namespace {

// Either bit is enough. A state with neither makes applyConnectionEvent remove the server.
bool isLive(std::int32_t state)
{
    return (state & (ConnectionEvent::STATE_CONNECTED | ConnectionEvent::STATE_CONNECTING)) != 0;
}

void queueStopUsing(std::uint32_t address, std::uint16_t connectionId)
{
    QualifiedAddressPayload p;
    p.address = address;
    p.connectionId = connectionId;
    queuePayload(EVENT_PERFORM_STOP_USING_DEVICE, p);
}

// One byte per character, characters outside ASCII as 0x80, which no base58
// digit is: the length tests count characters and such a text decodes to
// nothing.
std::string asciiBytes(const wxString& text)
{
    // One character must stay one byte: "é" becomes the single byte 0x80, where UTF-8 would give
    // two and shift the length tests.
    std::string out;
    out.reserve(text.length());
    for (wxUniChar c : text)
        out.push_back(c.GetValue() < 0x80 ? static_cast<char>(c.GetValue()) : static_cast<char>(0x80));
    return out;
}

bool skyReachDesignationMatches(const std::string& designation, const ConnectionEvent& server)
{
    // The text before the first dash is the id and the text after it the pin. Both must decode and
    // equal the server's values byte for byte; designationMatches calls this only for texts that
    // isSkyReachAddress accepts.
    const std::size_t dash = designation.find('-');
    std::uint8_t id[16];
    std::uint8_t pin[4];
    if (!decodeBase58Id(std::string_view(designation).substr(0, dash), id) ||
        !decodeBase58Pin(std::string_view(designation).substr(dash + 1), pin))
        return false;
    return std::memcmp(id, server.skyReachId.data(), sizeof id) == 0 &&
           std::memcmp(pin, server.skyReachPin.data(), sizeof pin) == 0;
}

template <class List> auto findEntry(List& list, std::uint32_t address, std::uint16_t connectionId)
{
    return std::find_if(list.begin(), list.end(),
                        [&](const auto& e) { return e.address == address && e.connectionId == connectionId; });
}

// Removes the device's first entry; true when there was one.
template <class List> bool eraseEntry(List& list, std::uint32_t address, std::uint16_t connectionId)
{
    const auto it = findEntry(list, address, connectionId);
    if (it == list.end())
        return false;
    list.erase(it);
    return true;
}

} // namespace

ServerTable::ServerTable(ServerKeyFunction serverKey) : serverKey_(std::move(serverKey)) {}

void ServerTable::setAutoUseDecision(AutoUseDecision decision)
{
    autoUseDecision_ = std::move(decision);
}

// Falls back to the server's serial when no key function was given.
wxString ServerTable::serverKey(const ConnectionEvent& server) const
{
    return serverKey_ ? serverKey_(server) : server.serverSerial;
}

// ---- connection reports ----

void ServerTable::handleConnectionState(wxThreadEvent& event)
{
    // Skip comes before the payload is read, so other handlers of the event still get it even when
    // this one cannot read it.
    event.Skip();
    ConnectionEvent snapshot;
    if (!readPayload(event, snapshot))
        return;
    applyConnectionEvent(snapshot);
}

void ServerTable::applyConnectionEvent(const ConnectionEvent& snapshot)
{
    std::lock_guard<std::mutex> lock(connectionListLock_);
    auto it = connectionStates_.find(snapshot.connectionId);
    if (isLive(snapshot.state)) {
        // A known server gets only a new connection snapshot. Its devices, operating system names
        // and deviceLimitLogged flag survive, for instance when it goes from connecting to
        // connected.
        if (it != connectionStates_.end())
            it->second->connection = std::make_unique<ConnectionEvent>(snapshot);
        else
            connectionStates_.emplace(snapshot.connectionId, std::make_unique<ConnectionState>(snapshot));
        return;
    }
    // The first report that is neither connecting nor connected (closed)
    // removes the server with its devices and names.
    if (it != connectionStates_.end())
        connectionStates_.erase(it);
    // Runs even when there was no record, since the lists are matched by id alone and a later
    // connection with the same id would inherit leftover entries.
    purgeConnection(snapshot.connectionId);
}

// Expects the caller to hold connectionListLock_. The generic lambda serves both payload types
// because it needs only their connectionId.
void ServerTable::purgeConnection(std::uint16_t connectionId)
{
    auto sameConnection = [connectionId](const auto& entry) { return entry.connectionId == connectionId; };
    deferredDevices_.remove_if(sameConnection);
    kickedOffDevices_.remove_if(sameConnection);
    devicePasswords_.remove_if(sameConnection);
}

// ---- device reports ----

std::optional<DeviceEvent> ServerTable::findDevice(const ConnectionState& record, std::uint32_t address,
                                                   std::uint16_t connectionId)
{
    std::optional<DeviceEvent> d = record.devices.find(address);
    if (d && d->connectionId != connectionId)
        return std::nullopt;
    return d;
}

void ServerTable::handleDeviceState(wxThreadEvent& event)
{
    event.Skip();
    DeviceEvent report;
    if (!readPayload(event, report))
        return;
    applyDeviceEvent(report);
}

void ServerTable::applyDeviceEvent(const DeviceEvent& report)
{
    std::lock_guard<std::mutex> lock(connectionListLock_);
    auto it = connectionStates_.find(report.connectionId);
    if (it == connectionStates_.end())
        return; // reports of connections without a record are dropped
    ConnectionState& record = *it->second;

    // A state of 0 means the device is gone and its entry is erased; any other value adds or
    // updates the entry.
    if (report.state != 0) {
        // The warning appears once per server record. A server that closes and comes back gets a
        // new record and may be warned about again.
        if (!record.devices.put(report)) {
            if (!record.deviceLimitLogged)
                wxLogWarning("Server %s on connection %u reports more than %u devices: the others are dropped",
                             record.connection->serverName, static_cast<unsigned>(report.connectionId),
                             static_cast<unsigned>(DeviceRecords::kMaxPerServer));
            record.deviceLimitLogged = true;
            return;
        }
    } else {
        // An unknown address has left nothing to clean up.
        if (!record.devices.erase(report.address))
            return;
        record.osDeviceNames.erase(report.address);
    }

    // Reports of removed devices also end here, because a state of 0 has no bit set.
    if ((report.state & DeviceEvent::STATE_PRESENT) == 0)
        return;
    if ((report.state & DeviceEvent::STATE_IN_USE) != 0) {
        // The deferred use has happened, or someone else took the device.
        takeDeferred(report.address, report.connectionId);
        return;
    }

    // Free: the names the operating system gave it are gone.
    record.osDeviceNames.erase(report.address);
    // The auto-use decision goes first. When it returns true, a deferred request for the device
    // stays in the list and is dropped by the next report that shows the device in use.
    if (onDeviceReportedFree(report, *record.connection))
        return;
    // The entry is taken out before the use is queued, so a second free report does not queue
    // another use for the same request.
    if (takeDeferred(report.address, report.connectionId)) {
        QualifiedAddressPayload use;
        use.address = report.address;
        use.connectionId = report.connectionId;
        queuePayload(EVENT_USE_DEVICE, use);
    }
}

// The decision function runs while applyDeviceEvent holds connectionListLock_. It must not call
// copyDevice, readTable or another member that locks, or the thread would deadlock. Without a
// function nothing is auto-used.
bool ServerTable::onDeviceReportedFree(const DeviceEvent& device, const ConnectionEvent& server)
{
    return autoUseDecision_ ? autoUseDecision_(device, server) : false;
}

bool ServerTable::takeDeferred(std::uint32_t address, std::uint16_t connectionId)
{
    return eraseEntry(deferredDevices_, address, connectionId);
}

void ServerTable::handleOSTtyDeviceBound(wxThreadEvent& event)
{
    event.Skip();
    OsDeviceBoundEventPayload bound;
    if (!readPayload(event, bound))
        return;
    std::lock_guard<std::mutex> lock(connectionListLock_);
    auto it = connectionStates_.find(bound.connectionId);
    if (it == connectionStates_.end())
        return;
    // One device can be bound under several names, which are joined in order of arrival: "ttyACM0"
    // followed by "ttyACM1" becomes "ttyACM0,ttyACM1". applyDeviceEvent clears the entry when the
    // device becomes free or disappears; otherwise names from an earlier use would pile up.
    auto& names = it->second->osDeviceNames;
    auto name = names.find(bound.address);
    if (name != names.end())
        name->second << "," << bound.osDeviceName;
    else
        names.emplace(bound.address, bound.osDeviceName);
}

// ---- stop using all ----

void ServerTable::handleStopUsingAllLocal(wxThreadEvent&)
{
    std::lock_guard<std::mutex> lock(connectionListLock_);
    for (const auto& [id, record] : connectionStates_) {
        for (const DeviceEvent& d : record->devices) {
            // Narrower than handleStopUsingAll: besides being present, the device must be bound
            // under the same UUID as its connection. Requests are queued, so nothing changes the
            // table during the iteration.
            if ((d.state & DeviceEvent::STATE_PRESENT) != 0 && d.boundConnectionUUID == d.connectionUUID)
                queueStopUsing(d.address, record->connection->connectionId);
        }
    }
}

// The designation selects servers, and the present devices of a matching server are released
// whatever their binding. An empty text selects every server, whereas an unreadable payload
// releases nothing.
void ServerTable::handleStopUsingAll(wxThreadEvent& event)
{
    StringPayload designation;
    if (!readPayload(event, designation))
        return;
    std::lock_guard<std::mutex> lock(connectionListLock_);
    for (const auto& [id, record] : connectionStates_) {
        if (!designationMatches(designation.string, *record->connection))
            continue;
        for (const DeviceEvent& d : record->devices) {
            if ((d.state & DeviceEvent::STATE_PRESENT) != 0)
                queueStopUsing(d.address, record->connection->connectionId);
        }
    }
}

// Forms are tried in a fixed order: empty, SkyReach address, host alone, host with port. The
// SkyReach test must precede the colon search, as such an address would otherwise be compared as a
// host name.
bool ServerTable::designationMatches(const wxString& designation, const ConnectionEvent& server)
{
    if (designation.empty())
        return true;
    const std::string bytes = asciiBytes(designation);
    if (isSkyReachAddress(bytes))
        return skyReachDesignationMatches(bytes, server);
    // Searches from the end, so the host part may itself contain colons: "::1:7575" splits into
    // "::1" and 7575.
    const int colon = designation.Find(':', true);
    if (colon == wxNOT_FOUND)
        return designation.length() == server.host.length() && designation.IsSameAs(server.host, false);
    wxLongLong_t port = 0;
    // The whole remainder must be a decimal number, so "office:" and "office:75x" match no server.
    if (!designation.Mid(colon + 1).ToLongLong(&port, 10))
        return false;
    return designation.Left(colon) == server.host && port == server.port;
}

// ---- held access and the per-device lists ----

std::unique_lock<std::mutex> ServerTable::hold()
{
    return std::unique_lock<std::mutex>(connectionListLock_);
}

std::unique_lock<std::mutex> ServerTable::hold(std::try_to_lock_t)
{
    return std::unique_lock<std::mutex>(connectionListLock_, std::try_to_lock);
}

ConnectionState* ServerTable::recordHeld(std::uint16_t connectionId)
{
    auto it = connectionStates_.find(connectionId);
    return it == connectionStates_.end() ? nullptr : it->second.get();
}

void ServerTable::storeRecord(std::unique_ptr<ConnectionState> record)
{
    std::lock_guard<std::mutex> lock(connectionListLock_);
    const std::uint16_t id = record->connection->connectionId;
    connectionStates_[id] = std::move(record);
}

void ServerTable::deferDevice(const QualifiedAddressPayload& device)
{
    deferredDevices_.push_back(device);
}

void ServerTable::noteKickedOff(const QualifiedAddressPayload& device)
{
    kickedOffDevices_.push_back(device);
}

bool ServerTable::takeKickedOff(std::uint32_t address, std::uint16_t connectionId)
{
    return eraseEntry(kickedOffDevices_, address, connectionId);
}

void ServerTable::setPendingPassword(std::uint32_t address, std::uint16_t connectionId, const wxString& password)
{
    auto pending = findEntry(devicePasswords_, address, connectionId);
    if (pending != devicePasswords_.end()) {
        pending->string = password;
        return;
    }
    AddressConnIdStringPayload p;
    p.address = address;
    p.connectionId = connectionId;
    p.string = password;
    devicePasswords_.push_back(p);
}

void ServerTable::dropPendingPassword(std::uint32_t address, std::uint16_t connectionId)
{
    eraseEntry(devicePasswords_, address, connectionId);
}

void ServerTable::clearPendingPasswords()
{
    devicePasswords_.clear();
}

std::optional<wxString> ServerTable::takePendingPassword(std::uint32_t address, std::uint16_t connectionId)
{
    auto pending = findEntry(devicePasswords_, address, connectionId);
    if (pending == devicePasswords_.end())
        return std::nullopt;
    wxString password = pending->string;
    devicePasswords_.erase(pending);
    return password;
}

// ---- look-ups ----

std::optional<DeviceEvent> ServerTable::findDeviceByConnection(std::uint16_t connectionId, std::uint32_t address)
{
    // The table is keyed by the snapshot's connection id.
    auto it = connectionStates_.find(connectionId);
    if (it == connectionStates_.end() || it->second->connection->connectionId != connectionId)
        return std::nullopt;
    return it->second->devices.find(address);
}

wxString ServerTable::lookupDeviceSerial(std::uint16_t connectionId, std::uint32_t address, std::uint16_t& idVendor,
                                         std::uint16_t& idProduct, bool& found)
{
    std::lock_guard<std::mutex> lock(connectionListLock_);
    const std::optional<DeviceEvent> d = findDeviceByConnection(connectionId, address);
    found = d.has_value();
    if (!d)
        return wxString();
    idVendor = d->idVendor;
    idProduct = d->idProduct;
    return d->deviceSerial;
}

void ServerTable::lookupDeviceParentHub(std::uint16_t connectionId, std::uint32_t address,
                                        std::uint32_t& parentHubAddress,
                                        std::array<std::uint8_t, 16>& parentHubContainerID,
                                        std::uint8_t& parentHubContainerIDPrefix, std::uint8_t& parentHubPort,
                                        bool& found)
{
    std::lock_guard<std::mutex> lock(connectionListLock_);
    const std::optional<DeviceEvent> d = findDeviceByConnection(connectionId, address);
    found = d.has_value();
    if (!d)
        return;
    parentHubAddress = d->parentHubAddress;
    parentHubContainerID = d->parentHubContainerID;
    parentHubContainerIDPrefix = d->parentHubContainerIDPrefix;
    parentHubPort = d->parentHubPort;
}

bool ServerTable::findConnectionByHostname(const wxString& hostname, std::uint16_t& connectionId)
{
    std::lock_guard<std::mutex> lock(connectionListLock_);
    // Case is ignored. The map has no defined order, so if two servers share a hostname, either
    // may be returned.
    for (const auto& [id, record] : connectionStates_) {
        const wxString& h = record->connection->hostname;
        if (h.length() == hostname.length() && h.IsSameAs(hostname, false)) {
            connectionId = record->connection->connectionId;
            return true;
        }
    }
    return false;
}

bool ServerTable::copyDevice(std::uint16_t connectionId, std::uint32_t address, DeviceEvent& device,
                             ConnectionEvent* server)
{
    std::lock_guard<std::mutex> lock(connectionListLock_);
    auto it = connectionStates_.find(connectionId);
    if (it == connectionStates_.end())
        return false;
    const std::optional<DeviceEvent> d = findDevice(*it->second, address, connectionId);
    if (!d)
        return false;
    device = *d;
    if (server)
        *server = *it->second->connection;
    return true;
}

// fn runs with the lock held, so it must not call locking members of this class, and references
// into the map must not be kept after it returns.
void ServerTable::readTable(const std::function<void(const ConnectionStateMap&)>& fn)
{
    std::lock_guard<std::mutex> lock(connectionListLock_);
    fn(connectionStates_);
}

namespace {

const HandlerTable<ServerTable>& serverTableHandlers()
{
    static const HandlerTable<ServerTable> table{
        {EVENT_CONNECTION_STATE, &ServerTable::handleConnectionState},
        {EVENT_DEVICE_STATE, &ServerTable::handleDeviceState},
        {EVENT_STOP_USING_ALL, &ServerTable::handleStopUsingAll},
        {EVENT_STOP_USING_ALL_LOCAL, &ServerTable::handleStopUsingAllLocal},
        {EVENT_OS_TTY_DEVICE_BOUND, &ServerTable::handleOSTtyDeviceBound},
    };
    return table;
}

} // namespace

void ServerTable::bindHandlers(wxEvtHandler& on)
{
    serverTableHandlers().bind(on, *this);
}

void ServerTable::unbindHandlers(wxEvtHandler& on)
{
    serverTableHandlers().unbind(on, *this);
}
