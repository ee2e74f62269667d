// SPDX-License-Identifier: MIT
#include "coders/deflate_library.h"

#if defined(VELTRA_DEFLATE)
#include <libdeflate.h>

bool deflate_built()
{
    return true;
}

struct Deflate_Compressor {
    libdeflate_compressor *compressor;
};

Deflate_Compressor *new_deflate_compressor(int level)
{
    // libdeflate gives null for a level it does not support as well as when memory runs out.
    libdeflate_compressor *compressor = libdeflate_alloc_compressor(level);
    return compressor ? reinterpret_cast<Deflate_Compressor *>(compressor) : nullptr;
}

void free_deflate_compressor(Deflate_Compressor *compressor)
{
    // Null is accepted, so what a failed new_deflate_compressor returned can be handed back too.
    if (compressor)
        libdeflate_free_compressor(reinterpret_cast<libdeflate_compressor *>(compressor));
}

std::size_t zlib_bound(std::size_t size)
{
    // Without a compressor: the bound of every level.
    return libdeflate_zlib_compress_bound(nullptr, size);
}

std::size_t zlib_compress(Deflate_Compressor *compressor, const unsigned char *data, std::size_t size,
                          unsigned char *out, std::size_t room)
{
    return libdeflate_zlib_compress(reinterpret_cast<libdeflate_compressor *>(compressor), data, size, out, room);
}

uint32_t adler32(const unsigned char *data, std::size_t size)
{
    // Adler-32 starts from 1, not 0, so no bytes at all give 1, as in the loop of the other build.
    return libdeflate_adler32(1, data, size);
}

uint32_t deflate_crc32(const unsigned char *data, std::size_t size)
{
    return libdeflate_crc32(0, data, size);
}

#else

bool deflate_built()
{
    return false;
}

struct Deflate_Compressor {};

Deflate_Compressor *new_deflate_compressor(int)
{
    // Callers see the same null as when libdeflate cannot make a compressor.
    return nullptr;
}

void free_deflate_compressor(Deflate_Compressor *) {}

std::size_t zlib_bound(std::size_t)
{
    return 0;
}

std::size_t zlib_compress(Deflate_Compressor *, const unsigned char *, std::size_t, unsigned char *, std::size_t)
{
    // The same 0 as for too little room, so one check covers both.
    return 0;
}

// As zlib computes it.
uint32_t adler32(const unsigned char *data, std::size_t size)
{
    // For the single byte 97 both sums become 98, and the result is 0x00620062.
    // huffman_zlib_compress ends its streams with this checksum in either build.
    uint32_t a = 1, b = 0;
    for (std::size_t i = 0; i < size; ++i) {
        // Reducing at every byte keeps both sums below 65521, so each fits its 16 bits of the
        // result.
        a = (a + data[i]) % 65521;
        b = (b + a) % 65521;
    }
    return b << 16 | a;
}

// As gzip computes it; nothing here compresses, so nothing asks for it.
uint32_t deflate_crc32(const unsigned char *data, std::size_t size)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        // The byte goes into the low end because this CRC is reflected: bits leave from the right.
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    // The final inversion undoes the starting value for empty input, which gives 0.
    return ~crc;
}

#endif
