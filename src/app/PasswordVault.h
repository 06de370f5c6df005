#pragma once
// The protected form of the device passwords kept in the settings: a stored
// password token is "{bc1}" followed by the base64 text of a 12-byte nonce,
// the AES-256-GCM ciphertext of the password's UTF-8 bytes and the 16-byte
// tag, with the entry's device key token as additional data (so a token only
// opens under the key it was stored with). Base64 has no comma, so the token
// fits the comma-separated list of the setting.
// The secret key is 32 random bytes in a file of its own (never the settings
// file), created owner-only (0600) when the first password is protected; it is
// never logged. A token without the marker is a clear-text password written by
// an older version and is used as it stands.
// Owned and used by the main thread.

#include <array>
#include <cstdint>
#include <functional>
#include <wx/string.h>

class PasswordVault {
public:
    // keyPath: where the key file is (asked each time the key is not loaded
    // yet, so it may depend on the settings file chosen at start-up).
    using PathFunction = std::function<wxString()>;
    explicit PasswordVault(PathFunction keyPath);
    ~PasswordVault();
    PasswordVault(const PasswordVault&) = delete;
    PasswordVault& operator=(const PasswordVault&) = delete;

    static bool isProtected(const wxString& token);

    // The protected token of password for the entry keyed keyToken; creates
    // the key file when there is none. Empty (after a log line) when the key
    // cannot be had or the encryption fails: nothing must then be stored.
    wxString protect(const wxString& password, const wxString& keyToken);

    // The password a token stands for. A clear-text token gives itself. A
    // protected token that does not decrypt and authenticate under the key
    // (or with no key file) gives false.
    bool reveal(const wxString& token, const wxString& keyToken, wxString& password);

    // Deletes the key file (the settings that used it are being deleted) and
    // forgets the key; a later protect makes a new one.
    void removeKeyFile();

private:
    bool loadKey(bool create);
    bool readKeyFile(const std::string& path);
    bool createKeyFile(const std::string& path);
    void forgetKey();

    PathFunction keyPath_;
    std::array<std::uint8_t, 32> key_{};
    bool haveKey_ = false;
};
