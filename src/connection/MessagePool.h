#pragma once
// The storage of wire messages. Blocks up to the size of a 64 KiB transfer
// and its message are taken from a few size classes whose freed blocks are
// kept on short free lists and handed out again, so that the data path does
// not go to the heap for every message; larger blocks, and freed blocks a
// full list has no room for, go to and from the heap as usual. At most
// kKeptPerClass blocks of each class are kept (about 1 MiB in all).
// Every function may be called from any thread; a block may be freed on
// another thread than the one that took it.

#include <cstddef>
#include <cstdint>

class MessagePool {
public:
    // 1024 holds a full device record (604 bytes), of which a flooding server
    // keeps hundreds queued per connection.
    static constexpr std::size_t kClassCount = 4;
    static constexpr std::size_t kClassSizes[kClassCount] = {512, 1024, 4096, 64 * 1024 + 1024};
    static constexpr std::size_t kKeptPerClass = 16;

    // size uninitialised bytes; null when memory is short.
    static std::uint8_t* take(std::size_t size);
    // Gives back a block from take; null is ignored.
    static void give(std::uint8_t* block);
    // Blocks kept on the free lists now.
    static std::size_t keptBlocks();
};
