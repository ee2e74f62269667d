// SPDX-License-Identifier: MIT
#include "coders/zlib_coder.h"

#include "coders/huffman_deflate.h"

// Picks the Huffman-only coder or libdeflate by level, and can turn the zlib stream into a gzip
// member in place. A libdeflate level needs open_zlib_coder first, as zlib_stream gives 0 without
// a compressor. gzip_member builds on zlib_stream and passes its failure on as 0.
bool open_zlib_coder(int level, Zlib_Coder &coder)
{
    free_deflate_compressor(coder.compressor);
    // Cleared before any early return, or the destructor would free the old compressor twice.
    coder.compressor = nullptr;
    coder.level = level;
    if (!deflate_built())
        return false;
    if (level == huffman_level)
        return true;
    coder.compressor = new_deflate_compressor(level);
    return coder.compressor != nullptr;
}

std::size_t zlib_room(int level, std::size_t size)
{
    if (!deflate_built())
        return 0;
    return level == huffman_level ? huffman_zlib_bound(size) : zlib_bound(size);
}

std::size_t zlib_stream(const Zlib_Coder &coder, const unsigned char *data, std::size_t size, unsigned char *out,
                        std::size_t room)
{
    if (coder.level == huffman_level)
        return deflate_built() ? huffman_zlib_compress(data, size, out, room) : 0;
    return coder.compressor ? zlib_compress(coder.compressor, data, size, out, room) : 0;
}

std::size_t gzip_member(const Zlib_Coder &coder, const unsigned char *data, std::size_t size, unsigned char *out,
                        std::size_t room)
{
    // The zlib stream 8 bytes in: its 2-byte header under the end of
    // gzip's 10, its 4-byte Adler-32 under the start of gzip's 8-byte
    // trailer.
    if (room < gzip_extra)
        return 0;
    std::size_t stream = zlib_stream(coder, data, size, out + 8, room - gzip_extra);
    if (stream < 6)
        return 0;
    static const unsigned char header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0xff};
    // Must follow the compression: bytes 8 and 9 overwrite the zlib header.
    for (std::size_t i = 0; i < sizeof header; ++i)
        out[i] = header[i];
    // A 20-byte stream holds 14 bytes of deflate at 10 to 23, so the trailer starts at 24 and the
    // member takes 32.
    std::size_t end = 8 + stream - 4;
    // Both describe the uncompressed data; the length wraps modulo 2^32, as gzip defines it.
    uint32_t crc = deflate_crc32(data, size), length = uint32_t(size);
    for (int i = 0; i < 4; ++i) {
        out[end + std::size_t(i)] = static_cast<unsigned char>(crc >> (8 * i));
        out[end + 4 + std::size_t(i)] = static_cast<unsigned char>(length >> (8 * i));
    }
    return end + 8;
}
