// SPDX-License-Identifier: MIT
// The one place libdeflate is reached: its compressor and its checksum. A
// build without it has every function here too: none compresses, as
// deflate_built says. (Streams are inflated by coders/strict_inflate.h.)
#pragma once

#include <cstddef>
#include <cstdint>

// Whether this build has libdeflate.
bool deflate_built();

struct Deflate_Compressor;

// libdeflate's compressor at level 1 to 12, one for each worker; null where
// it cannot be had.
Deflate_Compressor *new_deflate_compressor(int level);
void free_deflate_compressor(Deflate_Compressor *compressor);
// Room enough for a zlib stream of size bytes at any of its levels; 0 in
// a build without it.
std::size_t zlib_bound(std::size_t size);
// size bytes as a zlib stream into out; its size, or 0 when room is short.
std::size_t zlib_compress(Deflate_Compressor *compressor, const unsigned char *data, std::size_t size,
                          unsigned char *out, std::size_t room);

// zlib's checksum of size bytes; gzip's.
uint32_t adler32(const unsigned char *data, std::size_t size);
uint32_t deflate_crc32(const unsigned char *data, std::size_t size);
