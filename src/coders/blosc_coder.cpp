// SPDX-License-Identifier: MIT
#include "coders/blosc_coder.h"

#ifdef VELTRA_BLOSC
#include <blosc.h>
#endif

#include <algorithm>
#include <climits>

#ifdef VELTRA_BLOSC

bool blosc_built()
{
    return true;
}

std::size_t blosc_room(std::size_t size)
{
    // Data that does not compress is kept as it is behind Blosc's header, so a buffer never grows
    // by more than this overhead.
    return size + BLOSC_MAX_OVERHEAD;
}

std::size_t blosc_largest_input()
{
    return BLOSC_MAX_BUFFERSIZE;
}

std::size_t blosc_buffer(const Blosc_Compression &compression, std::size_t sample_size, const unsigned char *data,
                         std::size_t size, unsigned char *out, std::size_t room)
{
    if (size > blosc_largest_input())
        return 0;
    // Samples of one byte have no low and high bytes to separate, so shuffling is asked for only
    // from two bytes up.
    int shuffle = sample_size > 1 ? BLOSC_SHUFFLE : BLOSC_NOSHUFFLE;
    // The context form: no global state, no environment read (BLOSC_*
    // variables would change the bytes), one thread of its own.
    int packed = blosc_compress_ctx(compression.level, shuffle, sample_size, size, data, out, std::min(room, std::size_t(INT_MAX)),
                                    blosc_name_text(compression.name), blosc_block_bytes, 1);
    // c-blosc gives 0 where the output does not fit and a negative number on an error; cast
    // unchecked, the latter would become a huge size.
    return packed > 0 ? std::size_t(packed) : 0;
}

#else

bool blosc_built()
{
    return false;
}

std::size_t blosc_room(std::size_t size)
{
    return size + 16;
}

std::size_t blosc_largest_input()
{
    return 0;
}

std::size_t blosc_buffer(const Blosc_Compression &, std::size_t, const unsigned char *, std::size_t, unsigned char *,
                         std::size_t)
{
    return 0;
}

#endif
