#pragma once
// Device passwords stored per device in "/General/PresavedPasswords": a list
// of comma-separated pairs, a device key token "<K>.<address>" and that
// device's password token (protected by PasswordVault when this program wrote
// it; clear text from older versions is still read and is protected at the
// next rewrite). A password set for a device waits in
// the server table until the device is next bound, and only
// then is it stored, so a password the server rejects is never kept. A
// refusal that needs a password sends the stored one, but a second refusal
// within the retry window (2000 ms) deletes it and asks the user instead.
// Main thread only. lookupPresavedPassword and storePendingPassword expect
// the caller to hold the connection-list lock; the handlers take it where
// they need it. No password is ever logged.

#include <cstdint>
#include <functional>
#include <list>
#include <vector>
#include <wx/event.h>
#include <wx/string.h>

#include "app/PasswordVault.h"

class BindAckEvent;
class LocalApplication;

struct PasswordRetry {
    std::uint16_t connectionId = 0;
    std::uint32_t address = 0;
    std::int64_t timeMs = 0;
};

class DevicePasswords {
public:
    static constexpr const char* SETTING = "/General/PresavedPasswords";

    DevicePasswords(LocalApplication& app, PasswordVault::PathFunction keyPath, std::function<std::int64_t()> nowMs,
                    std::int64_t retryWindowMs = 2000);

    // EVENT_SET_PRESAVED_PASSWORD, AddressConnIdStringPayload: a password to
    // store at the device's next bind, or an empty text to delete the stored
    // one (every stored password for address 0 on connection 0).
    void handleSetPresavedPassword(wxThreadEvent& event);
    // EVENT_GET_PASSWORD, GetPasswordPayload: answered at once, with no password.
    void handleSynchronousGetPassword(wxThreadEvent& event);

    // The device's saved password, or "".
    wxString lookupPresavedPassword(std::uint32_t address, std::uint16_t connectionId);
    // After a successful bind: stores the device's pending password, if any.
    void storePendingPassword(std::uint32_t address, std::uint16_t connectionId);
    // A refusal with result 6 (password required) or 7 (wrong password).
    void handlePasswordRefusal(const BindAckEvent& refusal);

    // The settings are deleted at exit: the key file of their passwords goes too.
    void removeKeyFile() { vault_.removeKeyFile(); }

    // The sends of a stored password still within their retry window.
    const std::list<PasswordRetry>& passwordRetries() const { return passwordRetries_; }

    // The value split at every comma, empty tokens kept.
    static std::vector<wxString> splitTokens(const wxString& value);

    // Binds (unbinds) this part's handlers on the application object.
    void bindHandlers(wxEvtHandler& on);
    void unbindHandlers(wxEvtHandler& on);

private:
    // K of the record of connectionId; empty when there is no record.
    wxString serverKeyOf(std::uint16_t connectionId);
    // Protects every clear-text password token; false when one cannot be.
    bool protectAll(std::vector<wxString>& tokens);
    bool writeTokens(std::vector<wxString> tokens);
    void deleteStored(std::uint32_t address, std::uint16_t connectionId);
    void queueRequest(const BindAckEvent& refusal);

    LocalApplication& app_;
    PasswordVault vault_;
    std::function<std::int64_t()> nowMs_;
    std::int64_t retryWindowMs_;
    std::list<PasswordRetry> passwordRetries_;
};
