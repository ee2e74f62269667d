// SPDX-License-Identifier: MIT
// A TIFF's image file directory as one list of entries: each writer builds
// its list once, and the entry count, the directory's size, where the values
// that do not fit their fields lie, and the bytes of all of it follow from
// that list, in a classic TIFF (4-byte fields) and a BigTIFF (8-byte) alike.
#pragma once

#include "tiff/block_output.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

enum Field_Type : uint16_t { byte_type = 1, ascii = 2, short_type = 3, long_type = 4, rational_type = 5, long8_type = 16 };

enum Tag : uint16_t {
    tag_image_width = 256,
    tag_image_length = 257,
    tag_bits_per_sample = 258,
    tag_compression = 259,
    tag_photometric = 262,
    tag_fill_order = 266,
    tag_image_description = 270,
    tag_strip_offsets = 273,
    tag_samples_per_pixel = 277,
    tag_rows_per_strip = 278,
    tag_strip_byte_counts = 279,
    tag_x_resolution = 282,
    tag_y_resolution = 283,
    tag_planar_configuration = 284,
    tag_resolution_unit = 296,
    tag_software = 305,
    tag_predictor = 317,
    tag_imagej_metadata_counts = 50838, // ImageJ's: the byte count of each part of its block
    tag_imagej_metadata = 50839,        // ImageJ's block: the parts back to back
};

// Bytes made as they are written, so that a large block need never be held
// whole: size bytes in all, handed out from the start by fill, which puts
// the next ones (at most room) into buffer and returns how many it put.
struct Byte_Source {
    uint64_t size = 0;
    std::size_t (*fill)(void *context, unsigned char *buffer, std::size_t room) = nullptr;
    void *context = nullptr;
};

// One entry: count values of type, big-endian in value, or made by source
// as they are written (a block never short enough for the field). A value
// that does not fit the field lies at `at`, where the layout places it.
struct Tiff_Entry {
    Tag tag = tag_image_width;
    Field_Type type = short_type;
    uint64_t count = 0;
    std::vector<unsigned char> value;
    const Byte_Source *source = nullptr;
    uint64_t at = 0;
};

// The entries in the order of their tags, as TIFF wants them.
using Tiff_Directory = std::vector<Tiff_Entry>;

// Adds an entry in its tag's place.
void add_entry(Tiff_Directory &directory, Tiff_Entry entry);
// An entry of one number, of count numbers, of a text and its zero, of one
// RATIONAL, of a source's bytes.
Tiff_Entry number_entry(Tag tag, Field_Type type, uint64_t value);
Tiff_Entry numbers_entry(Tag tag, Field_Type type, const std::vector<uint64_t> &values);
Tiff_Entry text_entry(Tag tag, const std::string &text);
Tiff_Entry rational_entry(Tag tag, uint32_t numerator, uint32_t denominator);
Tiff_Entry source_entry(Tag tag, Field_Type type, const Byte_Source &source);

// The entry of tag, or null.
Tiff_Entry *find_entry(Tiff_Directory &directory, Tag tag);
const Tiff_Entry *find_entry(const Tiff_Directory &directory, Tag tag);

// The numbers of an entry made by numbers_entry replaced, as many.
void set_numbers(Tiff_Entry &entry, const std::vector<uint64_t> &values);

// An offset's or a byte count's type: LONG, or LONG8 in a BigTIFF (big).
Field_Type offset_type(bool big);

// The bytes the directory takes, and those its entry's value takes beside
// it (0 where the value fits the field; else padded to an even size).
uint64_t directory_size(const Tiff_Directory &directory, bool big);
// Where the field of the directory's entry index lies, the directory at
// directory_at.
uint64_t field_offset(uint64_t directory_at, std::size_t index, bool big);
uint64_t value_room(const Tiff_Entry &entry, bool big);

// Places the values of the listed tags that lie outside their fields one
// behind another from at, in the order listed (an absent tag is passed
// over); returns where they end. put_values writes them in that order.
uint64_t place_values(Tiff_Directory &directory, std::initializer_list<Tag> order, uint64_t at, bool big);
// False when a source gave fewer bytes than it said it has.
bool put_values(Block_Output &out, const Tiff_Directory &directory, std::initializer_list<Tag> order, bool big);

// Each listed tag's place as from has it: values shared by several
// directories, written once.
void share_values(Tiff_Directory &directory, const Tiff_Directory &from, std::initializer_list<Tag> tags);

// The directory: its entry count, its entries, the next directory's offset
// (0: none).
void put_directory(Block_Output &out, const Tiff_Directory &directory, bool big, uint64_t next);

// The file's header, from offset 0: "MM", 42 and the first directory's
// offset; a BigTIFF's "MM", 43, 8, 0 and an 8-byte offset. Its size.
uint64_t tiff_header_size(bool big);
void put_tiff_header(Block_Output &out, bool big, uint64_t first_directory);
