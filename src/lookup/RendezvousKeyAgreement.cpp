/*
 * Performs a Curve25519 Diffie-Hellman exchange over mbedTLS objects kept as members. loadGroup()
 * has to succeed first, then generateKeyPair() fills the private and public values that
 * writePublicValue() and computeSharedSecret() read. Each of these steps returns an mbedTLS code,
 * with 0 for success, so the caller can stop at the first failure.
 */
#include "lookup/RendezvousKeyAgreement.h"

#include <algorithm>

#include <mbedtls/ecdh.h>

#include "lookup/SharedRandom.h"

RendezvousKeyAgreement::RendezvousKeyAgreement()
{
    mbedtls_ecp_group_init(&group_);
    mbedtls_mpi_init(&privateValue_);
    mbedtls_ecp_point_init(&publicValue_);
}

RendezvousKeyAgreement::~RendezvousKeyAgreement()
{
    mbedtls_ecp_point_free(&publicValue_);
    mbedtls_mpi_free(&privateValue_);
    mbedtls_ecp_group_free(&group_);
}

int RendezvousKeyAgreement::loadGroup()
{
    return mbedtls_ecp_group_load(&group_, MBEDTLS_ECP_DP_CURVE25519);
}

int RendezvousKeyAgreement::generateKeyPair()
{
    return SharedRandom::instance().withGenerator([this](SharedRandom::RandomFunction f, void* p) {
        return mbedtls_ecdh_gen_public(&group_, &privateValue_, &publicValue_, f, p);
    });
}

int RendezvousKeyAgreement::writePublicValue(RendezvousKey& out) const
{
    // Big-endian, with leading zeros filling the array when X is shorter.
    return mbedtls_mpi_write_binary(&publicValue_.X, out.data(), out.size());
}

int RendezvousKeyAgreement::computeSharedSecret(const RendezvousKey& otherPublic, RendezvousKey& secret) const
{
    // The library refuses zero as well; checked here so the refusal never depends on it.
    if (std::all_of(otherPublic.begin(), otherPublic.end(), [](std::uint8_t b) { return b == 0; }))
        return MBEDTLS_ERR_ECP_INVALID_KEY;
    mbedtls_ecp_point other;
    mbedtls_mpi shared;
    mbedtls_ecp_point_init(&other);
    mbedtls_mpi_init(&shared);
    int rc = mbedtls_mpi_read_binary(&other.X, otherPublic.data(), otherPublic.size());
    // Only X is received from the other side; Z = 1 completes it to the affine point the library
    // expects.
    if (rc == 0)
        rc = mbedtls_mpi_lset(&other.Z, 1);
    if (rc == 0) {
        // The generator serves to blind the calculation; the resulting secret does not depend on
        // it.
        rc = SharedRandom::instance().withGenerator([&](SharedRandom::RandomFunction f, void* p) {
            return mbedtls_ecdh_compute_shared(const_cast<mbedtls_ecp_group*>(&group_), &shared, &other, &privateValue_,
                                               f, p);
        });
    }
    if (rc == 0)
        rc = mbedtls_mpi_write_binary(&shared, secret.data(), secret.size());
    // Reached whether or not a step above failed, so neither temporary leaks.
    mbedtls_mpi_free(&shared);
    mbedtls_ecp_point_free(&other);
    return rc;
}
