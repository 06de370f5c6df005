// Arbitrary server hello payloads: the version peek and the hello parser must
// stay within the payload (given in a block of exactly its size), and every
// group they report present must fit in it.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "connection/ServerHello.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // A copy of exactly the input's size, so that a read beyond it is caught.
    std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[size ? size : 1]);
    if (size)
        std::memcpy(copy.get(), data, size);
    const std::span<const std::uint8_t> payload(copy.get(), size);

    std::uint8_t version = 0;
    if (ServerHello::peekVersion(payload, version) != (size > 0))
        std::abort();
    ServerHello hello;
    const bool parsed = ServerHello::parse(payload, hello);
    if (parsed != (size >= ServerHello::kBaseLength))
        std::abort();
    if (parsed && ((hello.hasRemoteAdmin && size < ServerHello::kRemoteAdminLength) ||
                   (hello.hasHostname && size < ServerHello::kHostnameLength) ||
                   (hello.hasInterfaceName && size < ServerHello::kInterfaceLength) ||
                   (hello.hasSkyReach && size < ServerHello::kSkyReachLength) ||
                   (hello.hasSkyReachPin && size < ServerHello::kSkyReachPinLength) ||
                   (hello.hasUasp && size < ServerHello::kUaspLength)))
        std::abort();
    return 0;
}
