// SPDX-License-Identifier: MIT
// Bytes as one zlib stream (deflate in zlib's format): by our own coder,
// or by libdeflate at one of its levels. What TIFF strips and Zarr chunks
// are compressed with.
#pragma once

#include "coders/deflate_library.h"

#include <cstddef>

// The level of our own coder: the bytes coded by their own frequencies
// alone (Huffman only), with no search for repeats. Otherwise levels are
// libdeflate's, 1 to 12.
constexpr int huffman_level = 0;

// One worker's coder at a level, made once for everything it compresses
// (libdeflate's compressor costs a large allocation and its tables).
struct Zlib_Coder {
    int level = huffman_level;
    Deflate_Compressor *compressor = nullptr;

    Zlib_Coder() = default;
    Zlib_Coder(const Zlib_Coder &) = delete;
    Zlib_Coder &operator=(const Zlib_Coder &) = delete;
    ~Zlib_Coder() { free_deflate_compressor(compressor); }
};

// Makes coder one of level; false where this build has no compression or
// libdeflate's compressor cannot be had.
bool open_zlib_coder(int level, Zlib_Coder &coder);

// Room enough for a zlib stream of size bytes at level; 0 where this
// build has no compression.
std::size_t zlib_room(int level, std::size_t size);

// size bytes of data as one zlib stream into out; its size, or 0 where
// room is short or the coder was never opened.
std::size_t zlib_stream(const Zlib_Coder &coder, const unsigned char *data, std::size_t size, unsigned char *out,
                        std::size_t room);

// ... as one gzip member instead (Zarr 3's gzip codec): the same deflate
// stream between gzip's header (no name, no time) and its trailer. Room
// needs 12 bytes more than zlib_room's.
constexpr std::size_t gzip_extra = 12;
std::size_t gzip_member(const Zlib_Coder &coder, const unsigned char *data, std::size_t size, unsigned char *out,
                        std::size_t room);
