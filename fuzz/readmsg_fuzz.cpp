// Arbitrary bytes as the stream from a server: readMsg must return whole,
// consistent messages or fail, never read past what it holds and never
// allocate from an unchecked size. The first input byte chooses how many
// bytes each read hands out (0: as many as asked), so short reads are
// explored as well.

#include "connection/ProtocolMessage.h"
#include "connection/Transport.h"
#include "support/FakeTransportOwner.h"
#include "support/MemoryTransport.h"

#include <cstdint>
#include <cstdlib>
#include <vector>
#include <wx/log.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static wxLogNull quiet;
    if (size == 0)
        return 0;
    MemoryTransport transport(std::vector<std::uint8_t>(data + 1, data + size));
    transport.setChunk(data[0] % 17);
    FakeTransportOwner owner;
    transport.setConnection(&owner);
    for (;;) {
        MessagePtr m = transport.readMsg();
        if (!m)
            break;
        if (m->size() > ProtocolMessage::kMaxMessageSize)
            std::abort();
        // Touch every byte the block claims to hold.
        unsigned sum = 0;
        for (std::uint8_t b : m->bytes())
            sum += b;
        volatile unsigned sink = sum;
        (void)sink;
    }
    return 0;
}
