// Feeds arbitrary datagrams to the multicast DNS answer parser and checks
// that every field stays within its size.
#include "lookup/MdnsPacket.h"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::span<const std::uint8_t> datagram(data, size);
    BrowseResult result;
    MdnsPacket::parseAnswer(datagram, result);
    if (result.ipv4Address.size() > BrowseResult::kAddressMax ||
        result.ipv6Address.size() > BrowseResult::kAddressMax || result.text.size() > BrowseResult::kTextMax ||
        result.instanceName.size() > BrowseResult::kInstanceNameMax)
        std::abort();

    FoundServer server;
    for (const char* type : {"_bcusb._tcp", "_ssl_bcusb._tcp"})
        if (MdnsPacket::selectServer(result, MdnsPacket::queriedName(type), size % 2 == 1, server) &&
            (server.host.empty() || server.port == 0))
            std::abort();

    // Names at every offset of a short datagram; a name never ends past the data.
    for (std::size_t offset = 0; offset < size && offset < 64; ++offset) {
        std::string name;
        std::size_t end = 0;
        if (MdnsPacket::readName(datagram, offset, &name, end) && (end > size || end <= offset))
            std::abort();
    }
    return 0;
}
