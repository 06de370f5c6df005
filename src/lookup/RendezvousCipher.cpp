/*
 * Runs both directions through one helper, crypt(), which sets up a fresh cipher context for each
 * call and frees it whether or not the key was accepted.
 */
#include "lookup/RendezvousCipher.h"

#include <mbedtls/blowfish.h>
#include <mbedtls/platform_util.h>

namespace {

bool crypt(int mode, const RendezvousKey& key, const RendezvousBytes& in, RendezvousBytes& out)
{
    mbedtls_blowfish_context ctx;
    mbedtls_blowfish_init(&ctx);
    // A copy, because the library advances the IV as it works and the next message must start from
    // the fixed one.
    std::array<std::uint8_t, 8> iv = kRendezvousIv;
    std::size_t ivOffset = 0;
    int rc = mbedtls_blowfish_setkey(&ctx, key.data(), static_cast<unsigned>(key.size() * 8));
    if (rc == 0)
        rc = mbedtls_blowfish_crypt_cfb64(&ctx, mode, in.size(), &ivOffset, iv.data(), in.data(), out.data());
    mbedtls_blowfish_free(&ctx);
    return rc == 0;
}

} // namespace

bool encryptRendezvousMessage(const RendezvousKey& key, const RendezvousBytes& plain, RendezvousBytes& out)
{
    return crypt(MBEDTLS_BLOWFISH_ENCRYPT, key, plain, out);
}

bool decryptRendezvousMessage(const RendezvousKey& key, const RendezvousBytes& cipher, RendezvousBytes& out)
{
    return crypt(MBEDTLS_BLOWFISH_DECRYPT, key, cipher, out);
}
