// SPDX-License-Identifier: MIT
// The image handed to the writers, TIFF's and Zarr's alike, and a last
// word before what they wrote goes in place.
#pragma once

#include <cstdint>

// The image handed to the writers: height rows of width sample slots. A row is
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
