// SPDX-License-Identifier: MIT
// What the TIFF writers share: the layout of an image's strips, the buffered
// output that writes bytes at their offsets, and the encoding of the strips.
#pragma once

#include "platform/output_file.h"
#include "tiff/tiff_writer.h"

#include <cstddef>
#include <cstdint>
#include <string>

constexpr uint32_t max_strip_bytes = 8192;
// The strips go out in blocks of the file's bytes between multiples of this
// size, so that the kernel fills whole pages of the file and never has to
// clear the rest of one a write left off in.
constexpr std::size_t block_size = std::size_t(1) << 20;

enum Field_Type : uint16_t { byte_type = 1, ascii = 2, short_type = 3, long_type = 4, rational_type = 5, long8_type = 16 };

// One image's strips and, for a file of its own, what goes around them.
struct Tiff_Layout {
    uint32_t bytes_per_row;
    uint32_t rows_per_strip;
    uint32_t strip_count;
    uint64_t description_size; // text and its zero; 0 without a description
    uint64_t resolution_at;    // where the two RATIONALs of the resolution are; 0 without one
    uint64_t data_start;
    uint64_t strips_end;
    uint64_t offsets_start;    // where the strip arrays go, or would go
    uint64_t directory_offset;
    uint16_t entry_count;
    uint64_t file_size;
};

// False for what this writer cannot store: an empty image, a depth that a
// 16-bit slot cannot fill, a size beyond the SHORT fields, a file whose
// offsets would pass 32 bits.
bool plan_layout(int32_t width, int32_t height, int32_t bits, const char *description,
                 const Tiff_Resolution *resolution, Tiff_Layout &layout);

uint32_t strip_byte_count(const Tiff_Layout &layout, int32_t height, uint32_t strip);

// A block's bytes sit in its buffer at the place within a page that they
// have in the file: the kernel's copy into the file ran at a sixth of its
// speed, as measured, where the source lay a few bytes below that place.
constexpr std::size_t page_size = 4096;

// Room for a block of capacity bytes at any place within a page.
std::size_t buffer_size(std::size_t capacity);

struct Output {
    Output_File &file;
    unsigned char *page; // a page boundary in the buffer
    std::size_t capacity;
    unsigned char *block;
    std::size_t used;
    uint64_t offset; // where block[0] belongs in the file
    bool failed;
    int error; // the system's, of the write that failed
};

Output start_output(Output_File &file, unsigned char *buffer, std::size_t capacity, bool failed);
void move_to(Output &out, uint64_t offset);
// Writes the gathered bytes that belong at file offsets from..to, and
// gathers on from to.
void flush_range(Output &out, uint64_t from, uint64_t to);
void flush(Output &out);
// Room for size bytes (at most a block) at the end of the output.
unsigned char *reserve(Output &out, std::size_t size);
void put_bytes(Output &out, const unsigned char *data, uint64_t size);
void put_u32(Output &out, uint32_t value);

// Compressed strips, of about 64 KiB of samples each: rows_per_strip and
// strip_count of a layout planned for the image.
void plan_compressed_strips(Tiff_Layout &layout, int32_t height);

// The Software text of a compressed file: what it cannot show otherwise of
// how it was made, for a later run to judge it by.
std::string compression_software_text(const Tiff_Compression &compression);

// Room for one compressed strip; 0 where no compressor can be had.
std::size_t compressed_strip_room(const Tiff_Layout &layout, const Tiff_Compression &compression);

// Compresses every strip of the image (side by side in a large image) into
// data, room bytes for each, then packs them back to back from data on,
// each strip's size in sizes. False when memory or a compressor cannot be
// had, or this build has no compression.
bool compress_image_strips(int32_t width, int32_t height, int32_t bits, const Sample_Rows &rows,
                           const Tiff_Compression &compression, const Tiff_Layout &layout, std::size_t room,
                           unsigned char *data, uint64_t *sizes);

// Says "path : message" on standard error, the system's error as its
// reason; false.
bool not_stored(const char *path, const char *message, int error = 0);

// Flushes the output and puts the file in place once check agrees; else
// drops it (an old file at path is kept) and says why: false.
bool store_output(Output &out, Output_File &file, const char *path, Store_Check check);

// One row of width slots, as the strips hold it (bits per sample, packed
// from the top bit of each byte).
void encode_row(const unsigned char *row, uint32_t width, const uint8_t *map, int32_t bits, unsigned char *out);

// Encodes the rows into the strips from layout.data_start to
// layout.strips_end and writes them at those offsets, with first_buffer (of
// buffer_size(capacity) bytes) and, for a large image, more writers of their
// own. 0, or the error of a write that failed.
int put_strips(Output_File &file, const Tiff_Layout &layout, int32_t width, int32_t height, int32_t bits,
               const Sample_Rows &rows, unsigned char *first_buffer, std::size_t capacity);

// A directory entry: 12 bytes with a 4-byte field in a TIFF, 20 bytes with
// an 8-byte field in a BigTIFF (big).
void put_entry(Output &out, bool big, uint16_t tag, Field_Type type, uint64_t count, const unsigned char field[8]);
// An entry of count numbers of type: value itself when they fit the field
// (one number), else value is the offset of the numbers.
void put_number_entry(Output &out, bool big, Field_Type type, uint16_t tag, uint64_t count, uint64_t value);

// A LONG, or a LONG8 in a BigTIFF (big): an offset or a count of bytes.
void put_long(Output &out, bool big, uint64_t value);

// An entry of size bytes: the bytes themselves where they fit its field,
// else offset, where they are.
void put_bytes_entry(Output &out, bool big, uint16_t tag, Field_Type type, const unsigned char *data, uint64_t size,
                     uint64_t offset);

// The entries every image's directory has before its description (256 to
// 266), and those after it (273 to 284, and 296): offsets and byte_counts
// are the strip's own where the image has one strip, else where their
// arrays are; with a resolution, its entries, its RATIONALs at
// resolution_at (in a BigTIFF's field: then resolution_at is unused).
void put_image_entries(Output &out, bool big, int32_t width, int32_t height, int32_t bits, uint16_t compression = 1);
void put_strip_entries(Output &out, bool big, const Tiff_Layout &layout, uint64_t offsets, uint64_t byte_counts,
                       const Tiff_Resolution *resolution, uint64_t resolution_at);

// The entries a resolution adds to a directory.
constexpr unsigned resolution_entries = 3;

// The head of a file of one image, from offset 0: "MM", 42, the
// directory's offset, then the description (where it does not fit its
// entry, padded to an even length) and the resolution's RATIONALs.
void put_file_head(Output &out, const Tiff_Layout &layout, const char *description,
                   const Tiff_Resolution *resolution, uint64_t directory_offset);

// The two RATIONALs (XResolution, YResolution) a classic TIFF holds outside
// its directory: 16 bytes.
void put_resolution_values(Output &out, const Tiff_Resolution &resolution);

// The arrays of an image with more than one strip: its strips' offsets, the
// first at first, and their byte counts.
void put_strip_offsets(Output &out, bool big, const Tiff_Layout &layout, int32_t height, uint64_t first);
void put_strip_byte_counts(Output &out, bool big, const Tiff_Layout &layout, int32_t height);
