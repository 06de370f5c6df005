#include "support/TestBridgeHost.h"

#include <unistd.h>

std::string TestBridgeHost::uniqueSocketName()
{
    static std::atomic<unsigned> counter{0};
    return "usbip_t" + std::to_string(::getpid()) + "_" + std::to_string(counter.fetch_add(1));
}
