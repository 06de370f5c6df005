#pragma once
// Multicast DNS messages of the service browser: the PTR question for one
// service type and the reading of an answer datagram into a BrowseResult.
// Pure functions over bytes, no state; callable from any thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// What one received datagram told about a server. Among repeated records of
// a type, the final one counts. Each text is cut to its
// field (the sizes below, without the terminating zero).
struct BrowseResult {
    static constexpr std::size_t kAddressMax = 254;
    static constexpr std::size_t kTextMax = 36;
    static constexpr std::size_t kInstanceNameMax = 254;

    std::string ipv4Address;  // A record, numeric text
    std::string ipv6Address;  // AAAA record, numeric text without brackets
    std::uint16_t port = 0;   // SRV record
    std::string text;         // TXT record, first character-string
    std::string instanceName; // PTR record target, labels each followed by "."
};

// A browse answer that names a server of the queried type.
struct FoundServer {
    std::string host;
    std::uint16_t port = 0;
    bool useTLS = false;
    std::string text;
};

class MdnsPacket {
public:
    static constexpr std::uint16_t kTypeA = 1;
    static constexpr std::uint16_t kTypePTR = 12;
    static constexpr std::uint16_t kTypeTXT = 16;
    static constexpr std::uint16_t kTypeAAAA = 28;
    static constexpr std::uint16_t kTypeSRV = 33;
    static constexpr std::uint16_t kClassIN = 1;
    static constexpr std::uint16_t kClassINUnicastResponse = 0x8001;
    // The encoded question name must fit this buffer, so a service type is at
    // most 24 bytes.
    static constexpr std::size_t kNameBufferSize = 32;
    static constexpr int kMaxPointers = 16;
    static constexpr int kMaxLabels = 64;
    static constexpr std::size_t kMaxDatagram = 8192;

    // The name a browser asks for: the service type followed by ".local.".
    static std::string queriedName(std::string_view serviceType);

    // The PTR question for serviceType in ".local." with the given class.
    // False (out untouched) when the type does not form a valid name within
    // kNameBufferSize bytes: empty labels, labels over 63 bytes, too long.
    static bool buildQuery(std::string_view serviceType, std::uint16_t qclass, std::vector<std::uint8_t>& out);

    // Reads the name at offset within the datagram. expanded (when given)
    // receives the labels, each followed by "."; end receives the offset just
    // after the name as it is written at offset (2 bytes after the first
    // pointer when it continues through one). False for an invalid name:
    // past the datagram, more than kMaxPointers pointers or kMaxLabels labels,
    // or a pointer that does not lead strictly before the part it ends.
    static bool readName(std::span<const std::uint8_t> datagram, std::size_t offset, std::string* expanded,
                         std::size_t& end);

    // Parses as much of the datagram as is valid into result (which the
    // caller clears before each datagram).
    static void parseAnswer(std::span<const std::uint8_t> datagram, BrowseResult& result);

    // The host, port and TLS choice for a result, when it names an instance
    // of queriedName with an address and a port.
    static bool selectServer(const BrowseResult& result, std::string_view queriedName, bool preferIPv6,
                             FoundServer& out);

private:
    static bool readSection(std::span<const std::uint8_t> datagram, std::size_t& pos, std::uint16_t count,
                            BrowseResult& result);
    static void applyRecord(std::span<const std::uint8_t> datagram, std::size_t dataOffset, std::uint16_t type,
                            std::uint16_t length, BrowseResult& result);
};
