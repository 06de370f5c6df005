// Feeds sequences of datagrams to the rendezvous receive handling of one registered
// session. Each chunk is [flags][length][bytes]: flags bit 0 makes it come from the
// rendezvous server, bit 1 encrypts the bytes with the session's own key first, so that
// the fuzzer reaches every message type and every order of punches and replies.
#include "lookup/RendezvousCipher.h"
#include "lookup/RendezvousSession.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

sockaddr_storage address(const char* ip, std::uint16_t port)
{
    sockaddr_storage s{};
    auto* in = reinterpret_cast<sockaddr_in*>(&s);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    inet_pton(AF_INET, ip, &in->sin_addr);
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    RendezvousSession s;
    s.queue = createMessageQueue();
    s.ownKey.fill(0x11);
    s.ownId.fill(0x0d);
    s.serverAddress = address("127.0.0.2", 4000);
    s.callbacks.name = [](void*) { return "client"; };
    const sockaddr_storage stranger = address("127.0.0.9", 6000);

    std::size_t pos = 0;
    while (pos + 2 <= size) {
        const std::uint8_t flags = data[pos];
        const std::size_t length = std::min<std::size_t>(data[pos + 1], size - pos - 2);
        const std::uint8_t* bytes = data + pos + 2;
        pos += 2 + length;
        const sockaddr_storage& from = (flags & 1) ? s.serverAddress : stranger;
        if ((flags & 2) && length == kRendezvousMessageSize) {
            RendezvousBytes plain{}, cipher{};
            std::memcpy(plain.data(), bytes, plain.size());
            encryptRendezvousMessage(s.ownKey, plain, cipher);
            handleRendezvousDatagram(s, cipher.data(), cipher.size(), from);
        } else {
            handleRendezvousDatagram(s, bytes, length, from);
        }
        // Whatever is queued is a whole message with a destination, or an end entry.
        while (s.queue->size() > 0) {
            auto m = s.queue->take();
            if (m && (m->plain[0] < RDV_KEY_OFFER || m->plain[0] > RDV_WRONG_PIN))
                std::abort();
        }
        if (s.serverMode > 1)
            std::abort();
    }
    return 0;
}
