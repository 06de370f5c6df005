#pragma once
// Blowfish in CFB64 mode over one whole 90-byte rendezvous message, with a 256-bit key,
// the fixed IV below and the IV offset reset to 0 per message: deterministic, as the
// rendezvous server expects.
// Pure functions, callable from any thread.

#include <array>
#include <cstdint>

#include "lookup/RendezvousMessage.h"

// Shared configuration with the rendezvous server and the peers: the same 8 bytes in
// both directions and at both ends.
constexpr std::array<std::uint8_t, 8> kRendezvousIv = {0x3a, 0x91, 0x5c, 0x07, 0xe4, 0x28, 0xb6, 0x6d};

// Both return false only when the library refuses the key.
bool encryptRendezvousMessage(const RendezvousKey& key, const RendezvousBytes& plain, RendezvousBytes& out);
bool decryptRendezvousMessage(const RendezvousKey& key, const RendezvousBytes& cipher, RendezvousBytes& out);
