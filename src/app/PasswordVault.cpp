/*
 * Encrypts device passwords for storage and opens them again with AES-256-GCM under a single
 * 32-byte key. Both protect and reveal go through loadKey, which takes the key from its file on
 * first need and keeps it in memory until forgetKey; only protect may create that file. The two
 * share one blob layout (nonce, ciphertext, tag) and bind keyToken as additional data, so a change
 * to either must be made in both or stored tokens stop opening.
 */
#include "app/PasswordVault.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mbedtls/gcm.h>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <wx/base64.h>
#include <wx/log.h>

namespace {

// An 8-byte password gives a blob of 12 + 8 + 16 = 36 bytes, which is 48 base64 characters and,
// with this marker, a token of 53.
const char kMarker[] = "{bc1}";
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// Far beyond any password; bounds what a hand-edited settings file can make
// us decode and allocate.
constexpr std::size_t kMaxTokenLength = 4096;

// getrandom may deliver fewer bytes than asked, so the loop continues from where it stopped and
// retries after a signal. On false the buffer may be partly filled and errno still holds the
// reason, which createKeyFile logs.
bool fillRandom(std::uint8_t* out, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::getrandom(out + done, size - done, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Ties the context to a scope, so the early returns in protect and reveal release it and the key
// schedule inside.
struct Gcm {
    Gcm() { mbedtls_gcm_init(&ctx); }
    ~Gcm() { mbedtls_gcm_free(&ctx); }
    mbedtls_gcm_context ctx;
};

} // namespace

PasswordVault::PasswordVault(PathFunction keyPath) : keyPath_(std::move(keyPath)) {}

PasswordVault::~PasswordVault()
{
    // The key does not outlive its user in memory.
    forgetKey();
}

bool PasswordVault::isProtected(const wxString& token)
{
    return token.StartsWith(kMarker);
}

bool PasswordVault::readKeyFile(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    // The checks use the open descriptor, so they concern the very file that is read next:
    // regular, owned by the effective user and exactly 32 bytes long.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
              st.st_size == static_cast<off_t>(key_.size());
    // A key file open to group or others is tightened instead of refused: 0644 & 077 is 044, so
    // the mode becomes 0600. If that fails, the key is not used.
    if (ok && (st.st_mode & 077) != 0)
        ok = ::fchmod(fd, 0600) == 0;
    if (ok)
        ok = ::read(fd, key_.data(), key_.size()) == static_cast<ssize_t>(key_.size());
    ::close(fd);
    if (!ok)
        wxLogError("The device password key file %s is not usable", wxString::FromUTF8(path.c_str()));
    return ok;
}

bool PasswordVault::createKeyFile(const std::string& path)
{
    if (!fillRandom(key_.data(), key_.size())) {
        wxLogError("No random source for the device password key, error %d (%s)", errno,
                   wxString::FromUTF8(std::strerror(errno)));
        return false;
    }
    // O_EXCL refuses a name that already exists, so a key that stored tokens depend on is never
    // overwritten.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        wxLogError("Unable to create the device password key file %s, error %d (%s)", wxString::FromUTF8(path.c_str()),
                   errno, wxString::FromUTF8(std::strerror(errno)));
        return false;
    }
    // The creation mode is cut by the umask; set it explicitly as well.
    bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, key_.data(), key_.size()) == static_cast<ssize_t>(key_.size()) &&
              ::fsync(fd) == 0;
    ::close(fd);
    // A partly written file must go: the next loadKey would find it, reject its size and never
    // create a new one.
    if (!ok) {
        wxLogError("Unable to write the device password key file %s", wxString::FromUTF8(path.c_str()));
        ::unlink(path.c_str());
    }
    return ok;
}

bool PasswordVault::loadKey(bool create)
{
    if (haveKey_)
        return true;
    const wxString where = keyPath_ ? keyPath_() : wxString();
    if (where.empty())
        return false;
    const std::string path = where.utf8_string();
    // Whatever already exists under the name goes to readKeyFile, even when create is true. An
    // unusable file therefore makes protect fail instead of being replaced; only a missing one is
    // created.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0)
        haveKey_ = readKeyFile(path);
    else if (errno == ENOENT && create)
        haveKey_ = createKeyFile(path);
    return haveKey_;
}

void PasswordVault::removeKeyFile()
{
    // Comes first so that the key leaves memory even when there is no path or the deletion fails.
    forgetKey();
    const wxString where = keyPath_ ? keyPath_() : wxString();
    if (where.empty())
        return;
    // unlink never follows a link: at most a link of that name goes.
    if (::unlink(where.utf8_string().c_str()) != 0 && errno != ENOENT)
        wxLogError("Unable to delete the device password key file %s, error %d (%s)", where, errno,
                   wxString::FromUTF8(std::strerror(errno)));
}

void PasswordVault::forgetKey()
{
    // Writing through a volatile pointer keeps the compiler from dropping the zeroing as dead
    // stores when the object is being destroyed.
    volatile std::uint8_t* p = key_.data();
    for (std::size_t i = 0; i < key_.size(); ++i)
        p[i] = 0;
    haveKey_ = false;
}

wxString PasswordVault::protect(const wxString& password, const wxString& keyToken)
{
    if (!loadKey(true)) {
        wxLogError("%s", "No key to protect device passwords with; the password is not stored");
        return wxString();
    }
    const std::string plain = password.utf8_string();
    const std::string aad = keyToken.utf8_string();
    std::vector<std::uint8_t> blob(kNonceSize + plain.size() + kTagSize);
    // GCM needs a nonce that does not repeat under the same key, so each call draws a new one.
    // Protecting the same password twice thus gives two different tokens.
    if (!fillRandom(blob.data(), kNonceSize)) {
        wxLogError("%s", "No random source for protecting a device password; the password is not stored");
        return wxString();
    }
    Gcm gcm;
    // A failed key setup is reported as -1, so it shows in the log as 0x0001; otherwise rc is the
    // result of the encryption call.
    const int rc =
        mbedtls_gcm_setkey(&gcm.ctx, MBEDTLS_CIPHER_ID_AES, key_.data(), 256) != 0
            ? -1
            : mbedtls_gcm_crypt_and_tag(&gcm.ctx, MBEDTLS_GCM_ENCRYPT, plain.size(), blob.data(), kNonceSize,
                                        reinterpret_cast<const unsigned char*>(aad.data()), aad.size(),
                                        reinterpret_cast<const unsigned char*>(plain.data()), blob.data() + kNonceSize,
                                        kTagSize, blob.data() + kNonceSize + plain.size());
    if (rc != 0) {
        wxLogError("Unable to protect a device password, error -0x%04x; the password is not stored",
                   static_cast<unsigned>(-rc));
        return wxString();
    }
    return wxString(kMarker) + wxBase64Encode(blob.data(), blob.size());
}

// The password argument is written only on success; on false it keeps its old value.
bool PasswordVault::reveal(const wxString& token, const wxString& keyToken, wxString& password)
{
    if (!isProtected(token)) {
        password = token;
        return true;
    }
    // The length is checked before anything is decoded. loadKey gets false because a newly made
    // key could not open an existing token.
    if (token.length() > kMaxTokenLength || !loadKey(false))
        return false;
    const wxMemoryBuffer blob = wxBase64Decode(token.Mid(std::strlen(kMarker)), wxBase64DecodeMode_Strict);
    // Strict decoding gives an empty buffer for malformed base64, which ends here. Exactly 28
    // bytes is valid and stands for an empty password.
    if (blob.GetDataLen() < kNonceSize + kTagSize)
        return false;
    const auto* bytes = static_cast<const std::uint8_t*>(blob.GetData());
    const std::size_t cipherSize = blob.GetDataLen() - kNonceSize - kTagSize;
    const std::string aad = keyToken.utf8_string();
    // The extra byte keeps data() non-null when cipherSize is 0; it is not part of the password.
    std::vector<std::uint8_t> plain(cipherSize + 1);
    Gcm gcm;
    if (mbedtls_gcm_setkey(&gcm.ctx, MBEDTLS_CIPHER_ID_AES, key_.data(), 256) != 0)
        return false;
    // The tag check covers the ciphertext and keyToken together, so a wrong key, an altered byte
    // or a token moved to another entry all end in false.
    if (mbedtls_gcm_auth_decrypt(&gcm.ctx, cipherSize, bytes, kNonceSize,
                                 reinterpret_cast<const unsigned char*>(aad.data()), aad.size(),
                                 bytes + kNonceSize + cipherSize, kTagSize, bytes + kNonceSize, plain.data()) != 0)
        return false;
    password = wxString::FromUTF8(reinterpret_cast<const char*>(plain.data()), cipherSize);
    return true;
}
