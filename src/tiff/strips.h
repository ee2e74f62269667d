// SPDX-License-Identifier: MIT
// An image's strips: how its rows are cut into strips, each row's bytes as
// the strips hold them, and the strips of an uncompressed image written at
// their offsets.
#pragma once

#include "platform/output_file.h"
#include "tiff/tiff_writer.h"

#include <cstddef>
#include <cstdint>
#include <vector>

struct Strip_Layout {
    uint32_t bytes_per_row = 0;
    uint32_t rows_per_strip = 0;
    uint32_t strip_count = 0;
};

// Strips of at most 8192 bytes, or compressed of about 64 KiB of samples
// each. False for what the writers cannot store: an empty image, a depth
// that a 16-bit slot cannot fill, a size beyond the SHORT fields.
bool plan_strips(int32_t width, int32_t height, int32_t bits, bool compressed, Strip_Layout &strips);

uint32_t strip_byte_count(const Strip_Layout &strips, int32_t height, uint32_t strip);
// Every strip's, uncompressed.
std::vector<uint64_t> strip_byte_counts(const Strip_Layout &strips, int32_t height);

// One row of width slots, as the strips hold it (bits per sample, packed
// from the top bit of each byte).
void encode_row(const unsigned char *row, uint32_t width, const uint8_t *map, int32_t bits, unsigned char *out);

// Encodes the rows into the strips, back to back from data_start, and
// writes them at those offsets, with first_buffer (of buffer_size(capacity)
// bytes) and, for a large image, more writers of their own. 0, or the error
// of a write that failed.
int put_strips(Output_File &file, const Strip_Layout &strips, uint64_t data_start, int32_t width, int32_t height,
               int32_t bits, const Sample_Rows &rows, unsigned char *first_buffer, std::size_t capacity);

// A block's room for an image of so many bytes of strips: a block and the
// parts of the two rows it shares with its neighbours.
std::size_t strip_block_capacity(const Strip_Layout &strips, uint64_t strip_bytes);
