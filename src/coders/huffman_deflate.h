// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>

// Room enough for huffman_zlib_compress's output of size bytes.
std::size_t huffman_zlib_bound(std::size_t size);

// size bytes from data as a zlib stream of one deflate block of literals
// coded for their own frequencies (or stored, where that is no larger),
// into out; its size, or 0 when room is below huffman_zlib_bound(size).
std::size_t huffman_zlib_compress(const unsigned char *data, std::size_t size, unsigned char *out, std::size_t room);
