/*
 * Passes each settings call with its arguments unchanged to the settingsStore member and returns
 * that store's result as is; nothing is cached, checked or locked here.
 */
#include "app/StoredSettingsApplication.h"

bool StoredSettingsApplication::writeString(const wxString& key, const wxString& value)
{
    return settingsStore.writeString(key, value);
}

bool StoredSettingsApplication::writeBool(const wxString& key, bool value)
{
    return settingsStore.writeBool(key, value);
}

bool StoredSettingsApplication::writeLong(const wxString& key, std::int32_t value, bool flush)
{
    return settingsStore.writeLong(key, value, flush);
}

bool StoredSettingsApplication::readString(const wxString& key, wxString& out)
{
    return settingsStore.readString(key, out);
}

bool StoredSettingsApplication::readString(const wxString& key, wxString& out, const wxString& defaultValue)
{
    return settingsStore.readString(key, out, defaultValue);
}

// Differs from the two-argument form with out only in const: a default passed as a non-const
// wxString variable picks the other one, which returns bool and takes the variable as its output.
wxString StoredSettingsApplication::readString(const wxString& key, const wxString& defaultValue)
{
    return settingsStore.readString(key, defaultValue);
}

bool StoredSettingsApplication::readLong(const wxString& key, std::int32_t& out, std::int32_t defaultValue)
{
    return settingsStore.readLong(key, out, defaultValue);
}

int StoredSettingsApplication::readInt(const wxString& key, int defaultValue)
{
    return settingsStore.readInt(key, defaultValue);
}

// Chosen by argument count: two arguments return the value itself, three fill out and return a
// bool.
std::int32_t StoredSettingsApplication::readLong(const wxString& key, std::int32_t defaultValue)
{
    return settingsStore.readLong(key, defaultValue);
}

bool StoredSettingsApplication::readBool(const wxString& key, bool defaultValue)
{
    return settingsStore.readBool(key, defaultValue);
}
