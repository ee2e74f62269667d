// SPDX-License-Identifier: MIT
// Bytes as one Blosc (version 1) buffer: the samples' bytes shuffled (each
// sample's low bytes, then its high bytes), then compressed block by block
// by zstd or lz4, by c-blosc itself. What Zarr chunks are compressed with
// where the reader knows Blosc; this build has it where blosc_built says.
#pragma once

#include <cstddef>

enum class Blosc_Name { zstd, lz4 };

struct Blosc_Compression {
    Blosc_Name name = Blosc_Name::zstd;
    int level = 1; // 1 to 9
};

// The bytes of each of a buffer's blocks (Blosc's choice at level 1 is 32
// KiB): zstd makes camera frames a little smaller in 1 MiB blocks (bench/run
// zarr: 596 MB against 603 MB for numcodecs' 32 KiB). A buffer smaller than
// a block is one.
constexpr std::size_t blosc_block_bytes = std::size_t(1) << 20;

bool blosc_built();

// The name Blosc and Zarr's metadata give it ("zstd", "lz4").
inline const char *blosc_name_text(Blosc_Name name)
{
    return name == Blosc_Name::lz4 ? "lz4" : "zstd";
}

// Room enough for a Blosc buffer of size bytes.
std::size_t blosc_room(std::size_t size);

// The largest input a Blosc buffer holds.
std::size_t blosc_largest_input();

// size bytes of data, samples of sample_size bytes each (shuffled where
// above 1), as one Blosc buffer into out: its size, or 0 where room is
// short, size beyond blosc_largest_input, or this build has no Blosc. The
// same bytes from run to run: one thread, blocks of blosc_block_bytes.
std::size_t blosc_buffer(const Blosc_Compression &compression, std::size_t sample_size, const unsigned char *data,
                         std::size_t size, unsigned char *out, std::size_t room);
