#include "app/DevicePasswords.h"

#include "app/HandlerTable.h"
#include "events/PasswordRequest.h"

#include "app/DeviceTableLookup.h"
#include "app/LocalApplication.h"
#include "events/BindAckEvent.h"
#include "events/EventBus.h"
#include "events/EventIds.h"
#include "events/GetPasswordPayload.h"
#include "events/PayloadAccess.h"
#include "events/RequestDevicePasswordPayload.h"

#include <algorithm>
#include <wx/log.h>

namespace {

// The server's key and the device address: "srv" and 5 give "srv.5".
wxString deviceKeyToken(const wxString& serverKey, std::uint32_t address)
{
    return wxString::Format("%s.%u", serverKey, static_cast<unsigned>(address));
}

// The inverse of splitTokens. It escapes nothing, so a token must not contain a comma.
wxString joinTokens(const std::vector<wxString>& tokens)
{
    wxString value;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (i)
            value << ",";
        value << tokens[i];
    }
    return value;
}

AddressConnIdStringPayload devicePayload(std::uint32_t address, std::uint16_t connectionId, const wxString& text)
{
    AddressConnIdStringPayload p;
    p.address = address;
    p.connectionId = connectionId;
    p.string = text;
    return p;
}

} // namespace

DevicePasswords::DevicePasswords(LocalApplication& app, PasswordVault::PathFunction keyPath,
                                 std::function<std::int64_t()> nowMs, std::int64_t retryWindowMs)
    : app_(app), vault_(std::move(keyPath)), nowMs_(std::move(nowMs)), retryWindowMs_(retryWindowMs)
{
}

std::vector<wxString> DevicePasswords::splitTokens(const wxString& value)
{
    std::vector<wxString> tokens;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = value.find(',', start);
        if (comma == wxString::npos) {
            // The rest after the last comma is a token too, even when empty: "a," gives "a" and
            // "", and an empty value gives one empty token.
            tokens.push_back(value.substr(start));
            return tokens;
        }
        tokens.push_back(value.substr(start, comma - start));
        start = comma + 1;
    }
}

// Address 0 is passed because only the server is of interest here. deleteStored and
// handlePasswordRefusal already hold connectionListLock, a non-recursive std::mutex, when they get
// here, so locking it again would deadlock. An empty result means the connection has no known
// server.
wxString DevicePasswords::serverKeyOf(std::uint16_t connectionId)
{
    const TableDevice found = findTableDevice(app_, connectionId, 0);
    return found.server() ? serverKeyFor(app_, *found.server()) : wxString();
}

// ---- reading ----

wxString DevicePasswords::lookupPresavedPassword(std::uint32_t address, std::uint16_t connectionId)
{
    wxString value;
    if (!app_.readString(SETTING, value))
        return wxString();
    const wxString k = serverKeyOf(connectionId);
    if (k.empty())
        return wxString();
    const wxString key = deviceKeyToken(k, address);
    const std::vector<wxString> tokens = splitTokens(value);
    // Even positions hold keys and odd ones passwords. In "A.5,x,B.7,y" the key B.7 is at index 2
    // and its password at 3. Stepping by two keeps a password from being taken for a key.
    for (std::size_t i = 0; i < tokens.size(); i += 2) {
        if (tokens[i].length() != key.length() || !tokens[i].IsSameAs(key, false))
            continue;
        wxString password;
        // reveal gets the key as it is stored, the same token protectAll passes to protect. A
        // missing or unreadable password gives an empty result, which handlePasswordRefusal treats
        // as no password stored.
        if (i + 1 >= tokens.size() || !vault_.reveal(tokens[i + 1], tokens[i], password))
            return wxString();
        return password;
    }
    return wxString();
}

// ---- writing ----

bool DevicePasswords::protectAll(std::vector<wxString>& tokens)
{
    // Visits the passwords only. Entries still in clear text are converted here, so rewriting the
    // setting for one device also protects the others.
    for (std::size_t i = 1; i < tokens.size(); i += 2) {
        if (PasswordVault::isProtected(tokens[i]))
            continue;
        const wxString token = vault_.protect(tokens[i], tokens[i - 1]);
        // An empty token means protecting failed. Tokens converted earlier stay changed, but only
        // in the copy that writeTokens owns.
        if (token.empty())
            return false;
        tokens[i] = token;
    }
    return true;
}

bool DevicePasswords::writeTokens(std::vector<wxString> tokens)
{
    // A rewrite never leaves a password in clear text behind; when that
    // cannot be done, nothing is written at all.
    if (!protectAll(tokens))
        return false;
    return app_.writeString(SETTING, joinTokens(tokens));
}

void DevicePasswords::storePendingPassword(std::uint32_t address, std::uint16_t connectionId)
{
    const std::optional<wxString> pending = app_.getServerTable()->takePendingPassword(address, connectionId);
    if (!pending)
        return;
    const wxString password = *pending;

    const wxString k = serverKeyOf(connectionId);
    if (k.empty())
        return;
    const wxString key = deviceKeyToken(k, address);
    wxString value;
    app_.readString(SETTING, value);
    std::vector<wxString> tokens = value.empty() ? std::vector<wxString>() : splitTokens(value);
    for (std::size_t i = 0; i + 1 < tokens.size(); i += 2) {
        wxString stored;
        if (tokens[i] == key && vault_.reveal(tokens[i + 1], tokens[i], stored) && stored == password)
            return; // already stored
    }
    // A key token left alone at the end holds no password; appending after it
    // would shift every later token into the wrong half of its pair.
    if (tokens.size() % 2 != 0)
        tokens.pop_back();
    tokens.push_back(key);
    tokens.push_back(password);
    writeTokens(std::move(tokens));
}

void DevicePasswords::deleteStored(std::uint32_t address, std::uint16_t connectionId)
{
    const auto held = app_.getServerTable()->hold();
    const wxString k = serverKeyOf(connectionId);
    if (k.empty())
        return;
    const wxString key = deviceKeyToken(k, address);
    wxString value;
    if (!app_.readString(SETTING, value))
        return;
    std::vector<wxString> tokens = splitTokens(value);
    for (std::size_t i = 0; i < tokens.size(); i += 2) {
        if (tokens[i] != key)
            continue;
        tokens.erase(tokens.begin() + static_cast<std::ptrdiff_t>(i),
                     tokens.begin() + static_cast<std::ptrdiff_t>(std::min(i + 2, tokens.size())));
        writeTokens(std::move(tokens));
        return;
    }
}

void DevicePasswords::handleSetPresavedPassword(wxThreadEvent& event)
{
    AddressConnIdStringPayload p;
    if (!readPayload(event, p))
        return;
    if (p.string.empty() && p.address == 0 && p.connectionId == 0) {
        app_.writeString(SETTING, wxString());
        app_.getServerTable()->clearPendingPasswords();
        return;
    }
    if (p.string.empty()) {
        app_.getServerTable()->dropPendingPassword(p.address, p.connectionId);
        deleteStored(p.address, p.connectionId);
    } else {
        app_.getServerTable()->setPendingPassword(p.address, p.connectionId, p.string);
    }
}

// ---- refusals ----

void DevicePasswords::queueRequest(const BindAckEvent& refusal)
{
    RequestDevicePasswordPayload ask;
    ask.address = refusal.address;
    ask.connectionId = refusal.connectionId;
    // Tells a password that was sent and rejected from one that was never given.
    ask.wrongPassword = refusal.result == BindAckEvent::RESULT_WRONG_PASSWORD;
    queuePayload(EVENT_REQUEST_DEVICE_PASSWORD, ask);
}

void DevicePasswords::handlePasswordRefusal(const BindAckEvent& refusal)
{
    wxString password;
    {
        const auto held = app_.getServerTable()->hold();
        password = lookupPresavedPassword(refusal.address, refusal.connectionId);
    }
    if (password.empty()) {
        queueRequest(refusal);
        return;
    }
    const std::int64_t now = nowMs_();
    auto retry = std::find_if(passwordRetries_.begin(), passwordRetries_.end(), [&](const PasswordRetry& r) {
        return r.connectionId == refusal.connectionId && r.address == refusal.address;
    });
    if (retry != passwordRetries_.end()) {
        const std::int64_t elapsed = now - retry->timeMs;
        passwordRetries_.erase(retry);
        // Refused again right after the stored password went out (a clock
        // set back counts too): that password is wrong.
        if (elapsed < retryWindowMs_) {
            queuePayload(EVENT_SET_PRESAVED_PASSWORD, devicePayload(refusal.address, refusal.connectionId, wxString()));
            queueRequest(refusal);
            return;
        }
    }
    passwordRetries_.push_back({refusal.connectionId, refusal.address, now});
    queuePayload(EVENT_SEND_DEVICE_PASSWORD, devicePayload(refusal.address, refusal.connectionId, password));
    wxLogMessage("Sending presaved password for device %u on connection %u", static_cast<unsigned>(refusal.address),
                 static_cast<unsigned>(refusal.connectionId));
}

// With no user interface there is nobody to ask, so the request is answered at once and the asker
// is not left waiting.
void DevicePasswords::handleSynchronousGetPassword(wxThreadEvent& event)
{
    GetPasswordPayload p;
    if (!readPayload(event, p))
        return;
    wxLogMessage("%s", "Unable to get password with no GUI");
    // Answered with an empty password; the answer wakes the asker while the
    // lock is still held, since the asker may free its wait record at once.
    PasswordRequest::answer(p, wxString());
}

namespace {

const HandlerTable<DevicePasswords>& devicePasswordsHandlers()
{
    static const HandlerTable<DevicePasswords> table{
        {EVENT_SET_PRESAVED_PASSWORD, &DevicePasswords::handleSetPresavedPassword},
        {EVENT_GET_PASSWORD, &DevicePasswords::handleSynchronousGetPassword},
    };
    return table;
}

} // namespace

void DevicePasswords::bindHandlers(wxEvtHandler& on)
{
    devicePasswordsHandlers().bind(on, *this);
}

void DevicePasswords::unbindHandlers(wxEvtHandler& on)
{
    devicePasswordsHandlers().unbind(on, *this);
}
