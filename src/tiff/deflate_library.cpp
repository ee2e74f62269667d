// SPDX-License-Identifier: MIT
#include "tiff/deflate_library.h"

#if defined(VELTRA_DEFLATE)
#include <libdeflate.h>

// Puts zlib-format compression, inflation and the Adler-32 checksum behind one set of functions,
// backed by libdeflate when VELTRA_DEFLATE is defined. The handles are then libdeflate's own
// pointers cast to another type, so they are only cast back here and never dereferenced. Without
// libdeflate no handle can be had and compressing or inflating reports failure, while adler32
// still computes the same checksum.
bool deflate_built()
{
    return true;
}

struct Deflate_Compressor {
    libdeflate_compressor *compressor;
};

struct Deflate_Inflater {
    libdeflate_decompressor *decompressor;
};

Deflate_Compressor *new_deflate_compressor(int level)
{
    libdeflate_compressor *compressor = libdeflate_alloc_compressor(level);
    return compressor ? reinterpret_cast<Deflate_Compressor *>(compressor) : nullptr;
}

void free_deflate_compressor(Deflate_Compressor *compressor)
{
    if (compressor)
        libdeflate_free_compressor(reinterpret_cast<libdeflate_compressor *>(compressor));
}

std::size_t zlib_bound(Deflate_Compressor *compressor, std::size_t size)
{
    return compressor ? libdeflate_zlib_compress_bound(reinterpret_cast<libdeflate_compressor *>(compressor), size) : 0;
}

// Gives 0 when the stream does not fit in room; a room of zlib_bound's size rules that out. Unlike
// there, compressor must not be null.
std::size_t zlib_compress(Deflate_Compressor *compressor, const unsigned char *data, std::size_t size,
                          unsigned char *out, std::size_t room)
{
    return libdeflate_zlib_compress(reinterpret_cast<libdeflate_compressor *>(compressor), data, size, out, room);
}

Deflate_Inflater *new_deflate_inflater()
{
    libdeflate_decompressor *decompressor = libdeflate_alloc_decompressor();
    return decompressor ? reinterpret_cast<Deflate_Inflater *>(decompressor) : nullptr;
}

void free_deflate_inflater(Deflate_Inflater *inflater)
{
    if (inflater)
        libdeflate_free_decompressor(reinterpret_cast<libdeflate_decompressor *>(inflater));
}

bool zlib_inflate(Deflate_Inflater *inflater, const unsigned char *data, std::size_t size, unsigned char *out,
                  std::size_t expected)
{
    std::size_t got = 0;
    // Given somewhere to store the size, libdeflate also reports success for a stream that ends
    // early, so got is compared too: 90 bytes where 100 are expected is false.
    return libdeflate_zlib_decompress(reinterpret_cast<libdeflate_decompressor *>(inflater), data, size, out,
                                      expected, &got) == LIBDEFLATE_SUCCESS &&
           got == expected;
}

uint32_t adler32(const unsigned char *data, std::size_t size)
{
    return libdeflate_adler32(1, data, size);
}

#else

bool deflate_built()
{
    return false;
}

struct Deflate_Compressor {};
struct Deflate_Inflater {};

Deflate_Compressor *new_deflate_compressor(int)
{
    return nullptr;
}

void free_deflate_compressor(Deflate_Compressor *) {}

std::size_t zlib_bound(Deflate_Compressor *, std::size_t)
{
    return 0;
}

std::size_t zlib_compress(Deflate_Compressor *, const unsigned char *, std::size_t, unsigned char *, std::size_t)
{
    // The same 0 as for a stream that does not fit, so one test covers both.
    return 0;
}

Deflate_Inflater *new_deflate_inflater()
{
    return nullptr;
}

void free_deflate_inflater(Deflate_Inflater *) {}

bool zlib_inflate(Deflate_Inflater *, const unsigned char *, std::size_t, unsigned char *, std::size_t)
{
    return false;
}

// As zlib computes it.
uint32_t adler32(const unsigned char *data, std::size_t size)
{
    uint32_t a = 1, b = 0;
    // The single byte 0x61 makes a and b both 98, hence 0x00620062; no bytes at all give 1.
    for (std::size_t i = 0; i < size; ++i) {
        a = (a + data[i]) % 65521;
        b = (b + a) % 65521;
    }
    return b << 16 | a;
}

#endif
