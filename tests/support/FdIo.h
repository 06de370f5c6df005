#pragma once
// Whole-buffer reads and writes on a file descriptor (pipe or socket) for
// tests, fixtures and benchmarks. An interrupted call is repeated; a socket
// is written without SIGPIPE. Any thread, one caller per descriptor.

#include <cstddef>

// False when the descriptor failed or ended before all size bytes went.
bool writeAll(int fd, const void* data, std::size_t size);
// False when the descriptor failed or ended before size bytes came.
bool readAll(int fd, void* data, std::size_t size);
