// SPDX-License-Identifier: MIT
// Storing a grayscale image as a big-endian, uncompressed TIFF file.
#pragma once

#include "platform/input_file.h"

#include <cstdint>
#include <vector>

// The image handed to write_tiff: height rows of width sample slots. A row is
// a run of little-endian 16-bit values (the pixels as they lie in a Kavio
// file), so rows can point straight into the input; with a map, the slot of a
// value v is map[v] (a table of 65536 entries of 0..255), else v itself. The writer
// takes the low `bits` bits of each slot.
// Told of each block of rows, first_row up to end_row, just before the block
// is encoded, by whichever thread encodes it (several may tell at once):
// other work on the same values, such as a search, then finds them in the
// cache. A write that fails may end before every row was told.
struct Row_Observer {
    void (*observe)(void *context, int32_t first_row, int32_t end_row) = nullptr;
    void *context = nullptr;
};

struct Sample_Rows {
    const unsigned char *const *rows;
    const uint8_t *map;
    Row_Observer observer = {};
};

// A last word before a complete file is put in place: when confirm answers
// false (having said why), the file is not stored.
struct Store_Check {
    bool (*confirm)(void *context) = nullptr;
    void *context = nullptr;
};

// The size of a pixel, as TIFF's XResolution and YResolution (the same
// RATIONAL: pixels per unit) and ResolutionUnit (1: no unit, 2: inch,
// 3: centimetre).
struct Tiff_Resolution {
    uint32_t numerator = 1, denominator = 1;
    uint16_t unit = 1;
};

// Deflate (TIFF's Compression 8, in zlib's format) at libdeflate's level
// 1 to 12, or at huffman_level, after TIFF's horizontal predictor
// (Predictor 2: each sample less the one before it in its row, modulo
// 2^bits) where asked.
struct Tiff_Compression {
    bool deflate = false; // false: none
    int level = 0;
    bool predictor = true;
};

// The level of our own coder: each strip's bytes coded by their own
// frequencies alone (Huffman only), with no search for repeats.
constexpr int huffman_level = 0;

// Whether this build can compress (it was built with libdeflate).
bool deflate_available();

// Writes the image to path: the description (when not null) as
// ImageDescription, the resolution (when not null), the samples in strips
// of at most 8192 bytes, one image file directory. Returns true once the file is complete and in place.
// Otherwise writes "path : message" on standard error and returns false,
// leaving a file at path as it was, unless it could only be written in place
// (a device, or see platform/output_file.h). Depths 1 to 16,
// sizes 1 to 65535, and files below 4 GiB are stored; anything else is
// refused before the path is touched.
bool write_tiff(const char *path, int32_t width, int32_t height, int32_t bits, const Sample_Rows &rows,
                const char *description, Store_Check check = {}, const Tiff_Resolution *resolution = nullptr);

// The same compressed, at 8 or 16 bits: the strips (of about 64 KiB of
// samples each, compressed side by side) back to back behind the header,
// the description, the resolution and a Software text of what the file
// cannot show ("veltra deflate huffman" or "veltra deflate level N", and
// the predictor), then the strip arrays and the directory.
bool write_compressed_tiff(const char *path, int32_t width, int32_t height, int32_t bits, const Sample_Rows &rows,
                           const char *description, const Tiff_Resolution *resolution,
                           const Tiff_Compression &compression, Store_Check check = {});

// Whether the file is what write_compressed_tiff stores for such an image
// (complete): its head, its directory, every strip inside the file back to
// back and inflating whole, the arrays and the directory whole, and its
// size exactly what they need; given samples, its strips hold those (else
// other_samples). Else whether its head is another (other_head) or this
// one, the rest cut or damaged.
enum class Compressed_Check { complete, other_head, damaged, other_samples };
Compressed_Check check_compressed_tiff(const Input_File &file, int32_t width, int32_t height, int32_t bits,
                                       const char *description, const Tiff_Resolution *resolution,
                                       const Tiff_Compression &compression, const Sample_Rows *samples = nullptr);

// What write_tiff puts around the strips of such an image: the size of the
// file, its head (the header and the description, from offset 0) and its
// tail (the strip arrays and the directory, from tail_offset to the end).
struct Tiff_Frame {
    uint64_t file_size = 0;
    std::vector<unsigned char> head;
    int32_t width = 0, height = 0, bits = 0;
    uint64_t strips_offset = 0;  // the strips lie from here to tail_offset, each row's bytes after the last's
    uint32_t bytes_per_row = 0;
    uint64_t tail_offset = 0;
    std::vector<unsigned char> tail;
};

// False for an image write_tiff would refuse.
bool plan_tiff_frame(int32_t width, int32_t height, int32_t bits, const char *description,
                     const Tiff_Resolution *resolution, Tiff_Frame &frame);

// Whether the strips of the file, a TIFF laid out as frame, hold exactly the
// samples write_tiff stores for rows: read back and compared block by block.
bool tiff_strips_hold(const Input_File &file, const Tiff_Frame &frame, const Sample_Rows &rows);
