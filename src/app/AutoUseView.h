#pragma once
// The auto-use rules that are on, held in memory: the names of the entries of
// the "/AutoShare" group whose stored text is exactly "1", compared as the
// settings object compares names (ignoring case). The settings store reads a
// new view after every change it makes and hands out the current one; a view
// never changes once read, so any thread may ask it without a lock.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <wx/string.h>

#include "app/AutoUseKeys.h"

class wxFileConfig;

class AutoUseView {
public:
    // What one server key's rules say, for asking about many of its devices
    // without looking up the server-wide rules again. Valid while its view is.
    class ServerRules {
    public:
        // The rule that covers the device, in the order of AutoUseKeys::coveringRule.
        AutoUseRule covering(std::uint16_t idProduct, std::uint16_t idVendor, std::uint32_t address) const;
        bool serverOn() const { return server_; }

    private:
        friend class AutoUseView;
        const AutoUseView* view_ = nullptr;
        bool all_ = false;
        bool server_ = false;
        // The folded "K." that device rules of this server begin with; empty
        // when no entry begins with it.
        std::string devicePrefix_;
    };

    // No rule on.
    AutoUseView() = default;
    // Reads the group (the caller holds the settings lock). A missing group is
    // not created, and the settings object's current path is kept.
    static std::shared_ptr<const AutoUseView> read(wxFileConfig& config);

    bool allOn() const { return has("all"); }
    ServerRules forServer(const wxString& serverKey) const;
    // Whether the entry key names is on; nothing when key is not a plain
    // entry of the group (the caller then reads the store itself).
    std::optional<bool> isOn(const wxString& key) const;

private:
    static std::string fold(const wxString& name);
    bool has(const std::string& foldedName) const { return on_.count(foldedName) != 0; }
    bool hasPrefix(const std::string& foldedPrefix) const;

    std::set<std::string> on_; // folded UTF-8 names of the entries that are on
};
