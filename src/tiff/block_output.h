// SPDX-License-Identifier: MIT
// The writers' buffered output: bytes gathered at their file offsets in a
// block of memory and written a block at a time, and the last step of a
// file, put in place or dropped.
#pragma once

#include "platform/output_file.h"
#include "tiff/tiff_writer.h"

#include <cstddef>
#include <cstdint>

// The strips go out in blocks of the file's bytes between multiples of this
// size, so that the kernel fills whole pages of the file and never has to
// clear the rest of one a write left off in.
constexpr std::size_t block_size = std::size_t(1) << 20;

// A block's bytes sit in its buffer at the place within a page that they
// have in the file: the kernel's copy into the file ran at a sixth of its
// speed, as measured, where the source lay a few bytes below that place.
constexpr std::size_t page_size = 4096;

// Room for a block of capacity bytes at any place within a page.
std::size_t buffer_size(std::size_t capacity);

struct Block_Output {
    Output_File &file;
    unsigned char *page; // a page boundary in the buffer
    std::size_t capacity;
    unsigned char *block;
    std::size_t used;
    uint64_t offset; // where block[0] belongs in the file
    bool failed;
    int error; // the system's, of the write that failed
};

Block_Output start_output(Output_File &file, unsigned char *buffer, std::size_t capacity, bool failed);
// An output that only gathers, into buffer (of buffer_size(capacity)
// bytes): what a file would hold, made to be compared.
Block_Output gather_output(Output_File &none, unsigned char *buffer, std::size_t capacity);
void move_to(Block_Output &out, uint64_t offset);
// Writes the gathered bytes that belong at file offsets from..to, and
// gathers on from to.
void flush_range(Block_Output &out, uint64_t from, uint64_t to);
void flush(Block_Output &out);
// Room for size bytes (at most a block) at the end of the output.
unsigned char *reserve(Block_Output &out, std::size_t size);
void put_bytes(Block_Output &out, const unsigned char *data, uint64_t size);
// size zero bytes.
void put_zeros(Block_Output &out, uint64_t size);
// Where the next byte goes.
inline uint64_t output_at(const Block_Output &out)
{
    return out.offset + out.used;
}

// Says "path : message" on standard error, the system's error as its
// reason; false.
bool not_stored(const char *path, const char *message, int error = 0);

// Flushes the output and puts the file in place once check agrees; else
// drops it (an old file at path is kept) and says why: false.
bool store_output(Block_Output &out, Output_File &file, const char *path, Store_Check check);
