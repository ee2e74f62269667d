// SPDX-License-Identifier: MIT
// What every image's directory says of it, and the file of one image as
// the plain and the compressed writer lay it out; every number big-endian:
//
//   offset        content
//   0             "MM", 42, offset of the directory (4 bytes)
//   8             the values that do not fit their fields, in the order of
//                 their tags: the description, the resolution's two
//                 RATIONALs, the Software text (texts padded to an even
//                 length)
//   data_start    the strips back to back; a 00 byte when they end on an
//                 odd offset
//   arrays_at     with several strips: their offsets, then their byte
//                 counts, 4 bytes each
//   directory_at  entry count, the entries, 00000000
//
// Only the strips' sizes are unknown before a compressed image's strips
// are made; everything before them follows from the format alone.
#pragma once

#include "platform/input_file.h"
#include "tiff/block_output.h"
#include "tiff/strips.h"
#include "tiff/tiff_directory.h"
#include "tiff/tiff_writer.h"

#include <cstdint>
#include <string>
#include <vector>

// The Software text of a compressed file: what it cannot show otherwise of
// how it was made, for a later run to judge it by.
std::string compression_software_text(const Tiff_Compression &compression);

// The entries of an image of these strips: its size, depth, compression,
// photometric interpretation and fill order; its strips (their offsets and
// byte counts 0 until set_strip_entries); the resolution where given, and a
// compressed image's Software text and predictor.
void add_image_entries(Tiff_Directory &directory, bool big, int32_t width, int32_t height, int32_t bits,
                       const Strip_Layout &strips, const Tiff_Resolution *resolution,
                       const Tiff_Compression &compression);
void set_strip_entries(Tiff_Directory &directory, const std::vector<uint64_t> &offsets,
                       const std::vector<uint64_t> &byte_counts);

struct Image_File {
    int32_t width = 0, height = 0;
    Strip_Layout strips;
    Tiff_Directory directory;
    uint64_t data_start = 0, strips_end = 0, arrays_at = 0, directory_at = 0, file_size = 0;
};

// Plans the file up to its strips. False for an image the writers refuse
// (see plan_strips; compressed, only 8 or 16 bits).
bool plan_image_file(int32_t width, int32_t height, const Tiff_Format &format, Image_File &file);

// The strips, of these sizes, back to back from data_start, and what
// follows them; false where the file would pass 4 GiB.
bool place_image_strips(Image_File &file, const std::vector<uint64_t> &sizes);

// Whether the file holds exactly these size bytes at offset.
bool read_equals(const Input_File &input, const unsigned char *expected, std::size_t size, uint64_t offset);

// The header and the values before the strips; the pad behind them, the
// strip arrays and the directory.
void put_image_head(Block_Output &out, const Image_File &file);
void put_image_tail(Block_Output &out, const Image_File &file);
