#pragma once
// An Application for the tests of other parts of the program.
//
// - Settings go through a real SettingsStore opened on "settings.ini" in a
//   fresh temporary directory of its own (directory()), so writes, flushes and
//   the file's content can be checked; the directory and everything in it are
//   removed when the object is destroyed. presetString/Bool/Long write keys
//   (flushed) before the code under test runs; settings() gives the store
//   itself for deletions, enumerations or closing.
// - getConnectionIpAsString and getSSLPeerInfoString answer what the test set
//   for a connection id with setConnectionIp / setSSLPeerInfo, and an empty
//   text for any other id.
// - getLogPath answers what setLogPath set ("OSEventLog" at first, the value
//   the program has without "-l"); hasCmdLineArg is always false.
//
// Made and destroyed by the test's thread; every operation, the setters
// included, may be called from any thread.

#include <cstdint>
#include <map>
#include <mutex>
#include <wx/string.h>

#include "app/StoredSettingsApplication.h"

class TestApplication : public StoredSettingsApplication {
public:
    TestApplication();
    ~TestApplication() override;
    TestApplication(const TestApplication&) = delete;
    TestApplication& operator=(const TestApplication&) = delete;

    void presetString(const wxString& key, const wxString& value);
    void presetBool(const wxString& key, bool value);
    void presetLong(const wxString& key, std::int32_t value);

    void setConnectionIp(std::uint16_t connectionId, const wxString& address);
    void setSSLPeerInfo(std::uint16_t connectionId, const wxString& info);
    void setLogPath(const wxString& path);

    // The temporary directory and the settings file inside it.
    wxString directory() const { return directory_; }
    wxString settingsFilePath() const { return settingsFile_; }

    wxString getConnectionIpAsString(std::uint16_t connectionId) override;
    wxString getSSLPeerInfoString(std::uint16_t connectionId) override;
    wxString getLogPath() override;
    bool hasCmdLineArg(const wxString& name) override;

private:
    wxString directory_;
    wxString settingsFile_;

    std::mutex lock_; // guards the three fields below
    std::map<std::uint16_t, wxString> connectionIps_;
    std::map<std::uint16_t, wxString> peerInfos_;
    wxString logPath_ = "OSEventLog";
};
