// SPDX-License-Identifier: MIT
// Reading Kavio image files.
#pragma once

#include "platform/input_file.h"

#include <cstddef>
#include <cstdint>

constexpr std::size_t kavio_header_size = 64;
// The highest of the 14-bit intensities a Kavio file's pixels carry.
constexpr int32_t kavio_intensity_top = 16383;

struct Kavio_Header {
    unsigned char magic[2];
    uint16_t comment_length;
    int16_t width;
    int16_t height;
    unsigned char rest[56];          // header bytes 8 to 63, not interpreted
    const unsigned char *comment;    // comment_length bytes behind the header, not terminated
};

// The pixels stay in the file's own byte order where they were read (a
// read-only mapping of the file or a heap buffer), so no second copy of the
// image is ever made: pixel i is read_u16le(pixels + 2 * i).
struct Kavio_Frame {
    int16_t width = 0;
    int16_t height = 0;
    const unsigned char *pixels = nullptr;
    const unsigned char *comment = nullptr; // comment_length bytes, not terminated
    uint16_t comment_length = 0;

    Input_Mapping mapping;           // owned: the file mapped whole, or
    unsigned char *buffer = nullptr; // owned: the file's bytes read into the heap
    File_Stamp source;               // the file as it was opened
    // Its stamp could not tell a rewrite while it is converted: read, not
    // mapped, and compared with the file again once used.
    bool compared_when_used = false;
};

// Decodes the first 64 bytes of a Kavio file.
void decode_kavio_header(const unsigned char *bytes, Kavio_Header &header);

// width * height; never overflows 32 bits, and is negative when exactly one
// dimension is.
int32_t kavio_pixel_count(int16_t width, int16_t height);

// Whether a file of size bytes that starts with these 64 bytes is a whole
// Kavio file: the magic, then room for its comment and all its pixels.
bool is_whole_kavio_file(const unsigned char *header_bytes, uint64_t size);

// What a file's first 64 bytes say of it, read from its start (the file
// just opened) without its pixels: fewer than 2 bytes there (too_short), no
// "IM" (not_kavio), "IM" but fewer than 64 bytes or a size of bytes short of
// the comment and pixels the header claims (cut_short), or a whole Kavio
// file of that size (whole, the header decoded).
enum class Kavio_Start { too_short, not_kavio, cut_short, whole };
Kavio_Start read_kavio_header(Input_File &file, uint64_t size, Kavio_Header &header);

// Whether the file at path is a whole Kavio file: of size bytes where
// given (as it was last seen), else of its size now.
bool is_whole_kavio_file(const char *path, const uint64_t *size = nullptr);

// Says a result code other than kavio_read as the programs over many
// files say it: "something wrong -- return value is N".
void say_reader_result(int result);

// The reader's result codes, as "something wrong -- return value is N"
// shows them.
enum Kavio_Result : int {
    kavio_read = 0,
    kavio_short_pixels = 1,  // fewer pixels than the header claims
    kavio_short_header = -1, // fewer than 64 bytes
    kavio_unopened = -10,
    kavio_not_kavio = -11,   // no "IM"
    kavio_no_memory = -12,
    kavio_short_comment = -13,
};

// Decodes a whole Kavio file held in memory; frame.pixels then points into
// data. On failure writes the reader's messages (path names the file in
// them) and returns the result code (kavio_short_header, kavio_not_kavio,
// kavio_short_comment or kavio_short_pixels); returns kavio_read on success.
int decode_kavio(const unsigned char *data, std::size_t size, const char *path, Kavio_Frame &frame);

// Reads the Kavio file at path (a regular file, a pipe or a device). Returns
// kavio_read with the frame filled, or a result code after writing its
// messages: kavio_unopened, kavio_no_memory, or a code of decode_kavio. A regular
// file is mapped unless may_map is false, or its times keep whole seconds
// and its last change is at most 2 seconds old (a FAT or old ext4 file
// system, a share): a rewrite in the second it is converted would leave its
// stamp as it was, so it is read, and compared with the file again by
// kavio_input_unchanged.
int read_kavio_file(const char *path, Kavio_Frame &frame, bool may_map = true);

// Whether the frame still holds the file at path as it was read: true, or
// false after writing "path : input changed during conversion." when another
// process truncated, rewrote or replaced it since it was opened (where its
// stamp cannot tell, its bytes are compared). Asked once the last pixel has
// been used.
bool kavio_input_unchanged(const Kavio_Frame &frame, const char *path);

// Releases what the frame owns.
void release_kavio_frame(Kavio_Frame &frame);
