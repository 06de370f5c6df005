#pragma once
// The user's client hooks: shell commands under "/Events/" run around binding
// and unbinding. Keys go from narrow to wide: a model at a given address on a
// given server, a model on any server, any device of a server; they are tried
// in that order (vendor id first, ids as %04x, address in decimal, then
// the server key K). Before a bind every stored key runs, most specific first;
// at the other three points only the first stored key runs.
// Main thread only. runClientHooks runs while the caller holds the
// connection-list lock; each command runs to its end before it returns.

#include <array>
#include <cstdint>
#include <wx/event.h>
#include <wx/string.h>

class ConnectionEvent;
class DeviceEvent;
class LocalApplication;

class ClientHooks {
public:
    enum class Hook { BeforeBind, AfterBind, BeforeUnbind, AfterUnbind };

    explicit ClientHooks(LocalApplication& app);

    // "onClientBeforeBind", "onClientAfterBind", "onClientBeforeUnbind", "onClientAfterUnbind".
    static const char* hookName(Hook hook);

    // The three keys of a hook for a device, most specific first:
    // "/Events/<hook>.%04x.%04x.%u.%s", "/Events/<hook>.%04x.%04x", "/Events/<hook>.%s".
    static std::array<wxString, 3> hookKeys(Hook hook, std::uint16_t idVendor, std::uint16_t idProduct,
                                            std::uint32_t address, const wxString& serverKey);

    // Runs the stored commands of the hook for a device found in the table.
    void runClientHooks(Hook hook, const DeviceEvent& device, const ConnectionEvent& server);

    // Runs one command through the system shell, waits for it and logs
    // "Executed <key> "<command>" returned <status>". Returns the status.
    int executeClientHook(const wxString& key, const wxString& command);

    // EVENT_SET_CLIENT_HOOK, AddressConnIdStringPayload: "<key>=<command>"
    // stores a hook (a key beginning "ONCLIENT", in any case, is put under
    // "/Events/"), "<key>=REMOVE" deletes it.
    void handleSetClientHook(wxThreadEvent& event);
    void setClientHook(const wxString& text);

    // Binds (unbinds) this part's handlers on the application object.
    void bindHandlers(wxEvtHandler& on);
    void unbindHandlers(wxEvtHandler& on);

private:
    LocalApplication& app_;
};
