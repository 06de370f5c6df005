#include "lookup/SharedRandom.h"

SharedRandom& SharedRandom::instance()
{
    // Never destroyed: a thread may still draw bytes while the process's static
    // destructors run.
    static SharedRandom* const shared = new SharedRandom();
    return *shared;
}

SharedRandom::SharedRandom()
{
    mbedtls_entropy_init(&entropy_);
    mbedtls_ctr_drbg_init(&drbg_);
}

int SharedRandom::seed()
{
    std::call_once(seedOnce_, [this] {
        std::lock_guard<std::mutex> lock(mutex_);
        seedResult_ = mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_, nullptr, 0);
    });
    return seedResult_;
}

int SharedRandom::random(std::uint8_t* out, std::size_t length)
{
    return withGenerator([&](RandomFunction function, void* context) { return function(context, out, length); });
}
