#pragma once
// Bytes as lower-case hex text and back, as tests spell ids, pins and keys.
// Any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

std::string hexOf(const std::uint8_t* bytes, std::size_t size);
template <std::size_t N> std::string hexOf(const std::array<std::uint8_t, N>& bytes)
{
    return hexOf(bytes.data(), N);
}

// Two digits a byte from the start of text; bytes the text is too short for
// stay zero.
void bytesFromHex(const std::string& text, std::uint8_t* out, std::size_t size);
template <std::size_t N> std::array<std::uint8_t, N> bytesFromHex(const std::string& text)
{
    std::array<std::uint8_t, N> out{};
    bytesFromHex(text, out.data(), N);
    return out;
}
