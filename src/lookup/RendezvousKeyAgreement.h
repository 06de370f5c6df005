#pragma once
// One X25519 key pair of a registration and the shared secrets computed with it.
// Public values and secrets are 32-byte big-endian integers (the byte-reverse of the
// little-endian form of RFC 7748). Every use of the random generator goes through
// SharedRandom's lock. Owned and used by one thread (the session thread).

#include <cstdint>

#include <mbedtls/ecp.h>

#include "lookup/RendezvousMessage.h"

class RendezvousKeyAgreement {
public:
    RendezvousKeyAgreement();
    ~RendezvousKeyAgreement();
    RendezvousKeyAgreement(const RendezvousKeyAgreement&) = delete;
    RendezvousKeyAgreement& operator=(const RendezvousKeyAgreement&) = delete;

    // Each step returns 0 or the library's negative code.
    int loadGroup();
    int generateKeyPair();
    int writePublicValue(RendezvousKey& out) const;

    // The shared secret with the other side's public value. An all-zero value, and any
    // value the library does not accept as a curve point (the small-order points among
    // them), is refused with MBEDTLS_ERR_ECP_INVALID_KEY or the library's code.
    int computeSharedSecret(const RendezvousKey& otherPublic, RendezvousKey& secret) const;

private:
    mbedtls_ecp_group group_;
    mbedtls_mpi privateValue_;
    mbedtls_ecp_point publicValue_;
};
