#pragma once
// The process-wide CTR-DRBG (fed by the TLS library's entropy source) shared by
// the rendezvous key agreements and the SkyReach id and pin generation.
// Any thread may call every method; each use of the generator holds the one lock.

#include <cstddef>
#include <cstdint>
#include <mutex>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>

class SharedRandom {
public:
    // The generator signature of the TLS library.
    using RandomFunction = int (*)(void*, unsigned char*, std::size_t);

    // The one instance; it lives until the process ends, so any thread may use it at
    // any time.
    static SharedRandom& instance();

    // Seeds the generator the first time it is called (no personalisation text) and
    // returns that seeding's result, 0 or the library's negative code, on every call.
    int seed();

    // Fills out under the lock. Fails with the seeding's code when seeding failed: an
    // unseeded generator would hand out predictable bytes.
    int random(std::uint8_t* out, std::size_t length);

    // Runs use(function, context) under the lock, for library calls that take a
    // generator (key generation, shared-secret blinding). Returns use's result, or the
    // seeding's code without calling use when seeding failed.
    template <class Use> int withGenerator(Use&& use)
    {
        const int seeded = seed();
        if (seeded != 0)
            return seeded;
        std::lock_guard<std::mutex> lock(mutex_);
        return use(&mbedtls_ctr_drbg_random, static_cast<void*>(&drbg_));
    }

private:
    SharedRandom();
    SharedRandom(const SharedRandom&) = delete;
    SharedRandom& operator=(const SharedRandom&) = delete;

    std::mutex mutex_;
    std::once_flag seedOnce_;
    int seedResult_ = 0;
    mbedtls_entropy_context entropy_;
    mbedtls_ctr_drbg_context drbg_;
};
