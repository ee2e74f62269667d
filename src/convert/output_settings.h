// SPDX-License-Identifier: MIT
// What decides the bytes a frame's TIFF is stored with: one record, read
// once from the command line, handed to the conversion and the writer, and
// compared when a TIFF already there is judged.
#pragma once

#include "coders/blosc_coder.h"
#include "tiff/tiff_writer.h"

#include <cstdint>

// A length as the user gave it, exactly: numerator / denominator nanometres
// (0 / 0 when none was given).
struct Length {
    uint64_t numerator = 0, denominator = 0;
};

inline bool length_given(const Length &length)
{
    return length.denominator != 0;
}

inline double micrometres(const Length &length)
{
    return double(length.numerator) / double(length.denominator) / 1000.0;
}

// The level of --compress deflate: the fastest, and on a disk limited to
// 200 MB/s of writes still faster than level 1 (bench/run compress).
constexpr int default_deflate_level = huffman_level;

struct Output_Settings {
    int16_t bits = 16;
    int16_t from = -1, to = 0; // as veltra reads them: the image's own range by default
    // Given to veltra-batch and veltra-stack only; veltra's files carry none.
    double saturate = -1;   // the automatic 8-bit window leaves this percent saturated; below 0: none
    Length pixel_size;      // a pixel's width and height
    Length z_step;          // a stack's: between its slices
    double interval = 0;    // a stack's: seconds between its frames; 0: none
    bool keep_comment = false; // each frame's comment in its TIFF
    // --compress deflate[:LEVEL] and --predictor; deflate false: none.
    Tiff_Compression compression{false, default_deflate_level, false};
    // A store's alone: --compress blosc[:CNAME][:LEVEL] (deflate false)
    // and --chunk HxW (0 x 0: as the store's size would have it).
    bool blosc = false;
    Blosc_Compression blosc_compression;
    uint32_t chunk_height = 0, chunk_width = 0;
    // --ngff 0.5 (Zarr 3, sharded; else 0.4, Zarr 2) and --shard-planes N
    // (0: the store's default).
    bool ngff_05 = false;
    uint32_t shard_planes = 0;
};

// Whether the window is known without the frame's pixels: at 16 bits the
// samples are the pixels whatever it is, and an 8-bit window may be given whole.
inline bool window_given(const Output_Settings &settings)
{
    return settings.bits == 16 || (settings.bits == 8 && settings.from >= 0 && settings.to >= 1);
}
