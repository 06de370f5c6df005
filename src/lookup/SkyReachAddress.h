#pragma once
// SkyReach addresses ("<id>-<pin>", a 16-byte id and a 4-byte pin, each base58)
// and this client's own id and pin. Pure functions apart from the generators,
// which read the kernel's UUID source and the shared random generator; all may be
// called from any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lookup/RendezvousMessage.h"

// Alphabet "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz".
extern const char kBase58Alphabet[59];

// Writes the base58 text of the 16-byte (or 4-byte) big-endian number, each leading
// zero byte as "1", and a zero byte. `size` is the buffer's size on entry; on success it
// becomes the text length plus one. When the buffer is too small nothing is written,
// `size` becomes the size needed and the result is false.
bool encodeBase58Id(char* out, std::size_t& size, const std::uint8_t id[16]);
bool encodeBase58Pin(char* out, std::size_t& size, const std::uint8_t pin[4]);

// Skips leading "1"s and reads the rest as a base58 number into 16 (or 4) big-endian
// bytes. Fails on a character outside the alphabet or a number that does not fit; an
// empty remainder gives zero bytes. `out` is only written on success.
bool decodeBase58Id(std::string_view text, std::uint8_t out[16]);
bool decodeBase58Pin(std::string_view text, std::uint8_t out[4]);

// 21 to 29 characters, no ':' and no '.', exactly one '-'.
bool isSkyReachAddress(std::string_view text);

constexpr const char* kKernelUuidPath = "/proc/sys/kernel/random/uuid";

// Fills id from the 36-character UUID text at `path`, skipping each "-" and reading
// each following pair of hexadecimal digits as the next byte. On failure (logged) id is
// left unchanged.
bool getUUID(std::uint8_t id[16], const char* path = kKernelUuidPath);

// A new own id: the kernel's UUID, or, when that cannot be read or is all zero, bytes
// from the shared random generator. Never all zero on success.
bool generateSkyReachId(SkyReachId& id, const char* uuidPath = kKernelUuidPath);

// A new own pin from the shared random generator, never all zero.
bool generateSkyReachPin(SkyReachPin& pin);
