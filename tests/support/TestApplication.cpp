#include "support/TestApplication.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

wxString makeTempDirectory()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/bc-testapp-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        return wxString();
    return wxString::FromUTF8(pattern.c_str());
}

} // namespace

TestApplication::TestApplication()
    : directory_(makeTempDirectory())
{
    settingsFile_ = directory_ + "/settings.ini";
    store_.initializeAndLoadConfig(settingsFile_);
}

TestApplication::~TestApplication()
{
    store_.close(false);
    if (!directory_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::path(directory_.utf8_string()), ignored);
    }
}

void TestApplication::presetString(const wxString& key, const wxString& value)
{
    store_.writeString(key, value);
}

void TestApplication::presetBool(const wxString& key, bool value)
{
    store_.writeBool(key, value);
}

void TestApplication::presetLong(const wxString& key, std::int32_t value)
{
    store_.writeLong(key, value, true);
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

bool TestApplication::writeString(const wxString& key, const wxString& value)
{
    return store_.writeString(key, value);
}

bool TestApplication::writeBool(const wxString& key, bool value)
{
    return store_.writeBool(key, value);
}

bool TestApplication::writeLong(const wxString& key, std::int32_t value, bool flush)
{
    return store_.writeLong(key, value, flush);
}

bool TestApplication::readString(const wxString& key, wxString& out)
{
    return store_.readString(key, out);
}

bool TestApplication::readString(const wxString& key, wxString& out, const wxString& defaultValue)
{
    return store_.readString(key, out, defaultValue);
}

wxString TestApplication::readString(const wxString& key, const wxString& defaultValue)
{
    return store_.readString(key, defaultValue);
}

bool TestApplication::readLong(const wxString& key, std::int32_t& out, std::int32_t defaultValue)
{
    return store_.readLong(key, out, defaultValue);
}

int TestApplication::readInt(const wxString& key, int defaultValue)
{
    return store_.readInt(key, defaultValue);
}

std::int32_t TestApplication::readLong(const wxString& key, std::int32_t defaultValue)
{
    return store_.readLong(key, defaultValue);
}

bool TestApplication::readBool(const wxString& key, bool defaultValue)
{
    return store_.readBool(key, defaultValue);
}

wxString TestApplication::getConnectionIpAsString(std::uint16_t connectionId)
{
    std::lock_guard<std::mutex> guard(lock_);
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
