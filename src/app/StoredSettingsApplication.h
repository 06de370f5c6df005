#pragma once
// An Application whose settings operations go to a SettingsStore it owns.
// The program's LocalApplication and the tests' application both build on
// it; they add the other services. Once the store is open, any thread may
// read and write settings.

#include "app/SettingsStore.h"
#include "host/Application.h"

class StoredSettingsApplication : public Application {
public:
    bool writeString(const wxString& key, const wxString& value) override;
    bool writeBool(const wxString& key, bool value) override;
    bool writeLong(const wxString& key, std::int32_t value, bool flush) override;
    bool readString(const wxString& key, wxString& out) override;
    bool readString(const wxString& key, wxString& out, const wxString& defaultValue) override;
    wxString readString(const wxString& key, const wxString& defaultValue) override;
    bool readLong(const wxString& key, std::int32_t& out, std::int32_t defaultValue) override;
    int readInt(const wxString& key, int defaultValue) override;
    std::int32_t readLong(const wxString& key, std::int32_t defaultValue) override;
    bool readBool(const wxString& key, bool defaultValue) override;
    bool readBool(const wxString& key) { return readBool(key, false); }
    std::shared_ptr<const AutoUseView> autoUseView() override { return settingsStore.autoUseView(); }

    SettingsStore& settings() { return settingsStore; }

private:
    SettingsStore settingsStore; // owns the settings object and its lock
};
