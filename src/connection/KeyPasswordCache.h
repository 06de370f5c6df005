#pragma once
// The passwords that opened client-certificate keys in this run, by
// certificate path; kept in memory only, never written anywhere. An entry is
// made only once a key has opened with a non-empty password. Each kind of
// TLS transport keeps a cache of its own (tcpTransportCache for the TCP
// transport).
//
// Threads: the connect threads of different connections and the reverse
// listener's thread use one cache at the same time; every operation takes
// the cache's lock.

#include <map>
#include <mutex>
#include <string>
#include <wx/string.h>

class KeyPasswordCache {
public:
    // The longest password kept and handed to the TLS library (the 64-byte
    // password buffer with its terminating zero).
    static constexpr std::size_t kMaxPasswordBytes = 63;

    // True when the path has a password (out receives it).
    bool find(const wxString& path, std::string& out);
    // Keeps password for path, replacing an older one; an empty password, or
    // one longer than kMaxPasswordBytes, is not kept.
    void store(const wxString& path, const std::string& password);
    // Forgets every password (tests).
    void clear();

    // The TCP transport's cache: made on first use, destroyed at exit.
    static KeyPasswordCache& tcpTransportCache();

private:
    std::mutex lock_;
    std::map<std::string, std::string> passwords_; // path (UTF-8) to password
};
