// SPDX-License-Identifier: MIT
// Storing a grayscale image as a big-endian TIFF file, uncompressed or
// compressed, and judging one already there.
#pragma once

#include "coders/zlib_coder.h"
#include "image_rows.h"
#include "platform/input_file.h"

#include <cstdint>

// The size of a pixel, as TIFF's XResolution and YResolution (the same
// RATIONAL: pixels per unit) and ResolutionUnit (1: no unit, 2: inch,
// 3: centimetre).
struct Tiff_Resolution {
    uint32_t numerator = 1, denominator = 1;
    uint16_t unit = 1;
};

// Deflate (TIFF's Compression 8, in zlib's format) at a level of
// coders/zlib_coder.h, after TIFF's horizontal predictor (Predictor 2: each
// sample less the one before it in its row, modulo 2^bits) where asked.
struct Tiff_Compression {
    bool deflate = false; // false: none
    int level = 0;
    bool predictor = false;
};

// Everything that decides a frame's TIFF but its samples.
struct Tiff_Format {
    int32_t bits = 16;
    const char *description = nullptr; // ImageDescription, when not null
    bool has_resolution = false;
    Tiff_Resolution resolution;
    Tiff_Compression compression;
};

// Writes the image to path as format says: the description, the
// resolution, the samples in strips (of at most 8192 bytes; compressed, of
// about 64 KiB of samples each, compressed side by side, behind the
// description, the resolution and a Software text of what the file cannot
// show: "veltra deflate huffman" or "veltra deflate level N", and the
// predictor), one image file directory. Returns true once the file is
// complete and in place. Otherwise writes "path : message" on standard
// error and returns false, leaving a file at path as it was, unless it
// could only be written in place (a device, or see platform/output_file.h).
// Depths 1 to 16 (compressed, 8 and 16), sizes 1 to 65535, and files below
// 4 GiB are stored; anything else is refused before the path is touched.
bool write_frame_tiff(const char *path, int32_t width, int32_t height, const Sample_Rows &rows,
                      const Tiff_Format &format, Store_Check check = {});

// write_frame_tiff, uncompressed.
bool write_tiff(const char *path, int32_t width, int32_t height, int32_t bits, const Sample_Rows &rows,
                const char *description, Store_Check check = {}, const Tiff_Resolution *resolution = nullptr);

// Whether the file is what write_frame_tiff stores for such an image:
// complete, with the head, the strip arrays and the directory this format
// gives, its size exactly what they need (compressed: every strip inside
// the file back to back, and, where inflated is asked or samples given,
// inflating whole); given samples, its strips hold those (else
// other_samples). Else its head is another (other_head;
// other_short_head where the file is also shorter than that head), or it is
// this one and the file is shorter than its own directory or layout says
// (cut_short), or, compressed, holds arrays, a directory or strips not as
// written (damaged: a strip that does not inflate whole among them), or,
// uncompressed, is longer or otherwise changed (differs). refused:
// write_frame_tiff would store no such image. Throws std::bad_alloc where
// its memory cannot be had.
enum class Tiff_Check { complete, other_head, other_short_head, cut_short, damaged, differs, other_samples, refused };
Tiff_Check check_frame_tiff(const Input_File &file, int32_t width, int32_t height, const Tiff_Format &format,
                            const Sample_Rows *samples = nullptr, bool inflated = false);
