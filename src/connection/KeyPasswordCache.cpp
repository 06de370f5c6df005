/*
 * Keeps passwords in a map keyed by the path's UTF-8 form, converted before locking so that the
 * lock covers only the map access.
 */
#include "connection/KeyPasswordCache.h"

bool KeyPasswordCache::find(const wxString& path, std::string& out)
{
    const std::string key = path.utf8_string();
    std::lock_guard<std::mutex> lock(lock_);
    const auto it = passwords_.find(key);
    if (it == passwords_.end())
        return false;
    // Copied under the lock, because a store on another thread may replace the string.
    out = it->second;
    return true;
}

void KeyPasswordCache::store(const wxString& path, const std::string& password)
{
    if (password.empty() || password.size() > kMaxPasswordBytes)
        return;
    const std::string key = path.utf8_string();
    std::lock_guard<std::mutex> lock(lock_);
    passwords_[key] = password;
}

void KeyPasswordCache::clear()
{
    std::lock_guard<std::mutex> lock(lock_);
    passwords_.clear();
}

KeyPasswordCache& KeyPasswordCache::tcpTransportCache()
{
    static KeyPasswordCache cache;
    return cache;
}
