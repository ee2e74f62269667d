// SPDX-License-Identifier: MIT
#include "coders/zlib_coder.h"

#include "coders/huffman_deflate.h"

bool open_zlib_coder(int level, Zlib_Coder &coder)
{
    free_deflate_compressor(coder.compressor);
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
