/*
 * Backs an application object with a real settings store on disk and a few answers held in memory.
 * The constructor opens the store on a file in a new temporary directory, the preset calls write
 * to that store, and the destructor closes it before deleting the directory. The connection texts
 * and the log path share one mutex, which the settings calls do not take.
 */
#include "support/TestApplication.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

wxString makeTempDirectory()
{
    // An unset and an empty TMPDIR both fall back to /tmp.
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/bc-testapp-XXXXXX";
    // mkdtemp overwrites the six X's in the buffer, so /var/tmp/bc-testapp-XXXXXX becomes, say,
    // /var/tmp/bc-testapp-a1B2c3.
    if (::mkdtemp(pattern.data()) == nullptr)
        return wxString();
    return wxString::FromUTF8(pattern.c_str());
}

} // namespace

TestApplication::TestApplication() : directory_(makeTempDirectory())
{
    settingsFile_ = directory_ + "/settings.ini";
    settings().initializeAndLoadConfig(settingsFile_);
}

TestApplication::~TestApplication()
{
    settings().close(false);
    if (!directory_.empty()) {
        // With an error_code, a failed removal does not throw out of the destructor, which would
        // end the test program.
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::path(directory_.utf8_string()), ignored);
    }
}

void TestApplication::presetString(const wxString& key, const wxString& value)
{
    settings().writeString(key, value);
}

void TestApplication::presetBool(const wxString& key, bool value)
{
    settings().writeBool(key, value);
}

void TestApplication::presetLong(const wxString& key, std::int32_t value)
{
    settings().writeLong(key, value, true);
}

void TestApplication::setConnectionIp(std::uint16_t connectionId, const wxString& address)
{
    std::lock_guard<std::mutex> guard(lock_);
    connectionIps_[connectionId] = address;
}

void TestApplication::setSSLPeerInfo(std::uint16_t connectionId, const wxString& info)
{
    std::lock_guard<std::mutex> guard(lock_);
    peerInfos_[connectionId] = info;
}

void TestApplication::setLogPath(const wxString& path)
{
    std::lock_guard<std::mutex> guard(lock_);
    logPath_ = path;
}

wxString TestApplication::getConnectionIpAsString(std::uint16_t connectionId)
{
    std::lock_guard<std::mutex> guard(lock_);
    // Unlike operator[], find adds no entry for an unknown id.
    const auto it = connectionIps_.find(connectionId);
    return it == connectionIps_.end() ? wxString() : it->second;
}

wxString TestApplication::getSSLPeerInfoString(std::uint16_t connectionId)
{
    std::lock_guard<std::mutex> guard(lock_);
    const auto it = peerInfos_.find(connectionId);
    return it == peerInfos_.end() ? wxString() : it->second;
}

wxString TestApplication::getLogPath()
{
    std::lock_guard<std::mutex> guard(lock_);
    return logPath_;
}

bool TestApplication::hasCmdLineArg(const wxString&)
{
    return false;
}
