#pragma once
// Certificates and keys for TLS tests, made with the openssl command-line
// tool into a directory: a test CA, a server certificate it signed (good
// chain), one signed by an unrelated CA (wrong CA), an expired one, and a
// client certificate with its key in one file, once with the key in clear
// and once with the key encrypted under kKeyPassword. EC keys (P-256)
// throughout. shared() makes one set per test program in a temporary
// directory removed at exit; the constructor with a directory puts them
// where a sandboxed program can read them.
// Made by one thread; afterwards only read.

#include <string>

class TestPki {
public:
    static constexpr const char* kKeyPassword = "secret";

    // Into dir (which must exist); nothing is removed afterwards.
    explicit TestPki(const std::string& dir);
    ~TestPki();
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;

    // One set in a temporary directory, made on first use.
    static const TestPki& shared();
    static bool available(); // the openssl tool is there

    bool ok() const { return error.empty(); }
    std::string error; // the step that failed

    std::string dir;
    std::string caFile;      // the CA of the good chain (and of the client certificates)
    std::string otherCaFile; // an unrelated CA
    std::string serverCert;  // CN "server", signed by the CA
    std::string serverKey;
    std::string foreignServerCert; // signed by the unrelated CA (key: foreignServerKey)
    std::string foreignServerKey;
    std::string expiredServerCert;   // signed by the CA, valid only in January 2020 (key: serverKey)
    std::string clientFile;          // client certificate and its key in clear
    std::string encryptedClientFile; // client certificate and its key under kKeyPassword
    std::string clientCert;
    std::string clientKey;

private:
    TestPki() = default;
    void make();
    bool run(const std::string& step, const std::string& command);
    bool removeOnExit_ = false;
};
