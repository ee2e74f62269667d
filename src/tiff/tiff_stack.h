// SPDX-License-Identifier: MIT
// Storing a series of images of one size as one multi-page TIFF file.
#pragma once

#include "platform/output_file.h"
#include "tiff/tiff_directory.h"
#include "tiff/tiff_writer.h"

#include <cstddef>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

// What the first page carries besides its image: a description (tag 270),
// the resolution every page carries, and, when not empty, a block of
// metadata in parts (tags 50838 and 50839: the byte count of each part,
// then the parts back to back), where ImageJ keeps its slice labels. The block is read once, as the tags are written.
struct Stack_Tags {
    std::string description;
    Tiff_Resolution resolution; // every page's
    Byte_Source metadata;
    std::vector<uint32_t> metadata_counts;
};

// The file: its header, the frames' strips back to back from data_start in
// frame order, as write_tiff lays out one image's; behind them the tags and,
// for each frame, its strip offsets and its directory. The directories are
// in frame order, and all of the file's offsets are 4 bytes below 4 GiB, 8
// (a BigTIFF) above.
struct Tiff_Stack {
    int32_t width = 0, height = 0, bits = 0;
    uint32_t frames = 0;
    // Asked for before planning: above 4 GiB, ImageJ's own layout instead of
    // a BigTIFF. Planned so (tags_first): one classic TIFF whose tags and
    // only directory, that of frame 0, lie before the frames, and ImageJ's
    // description tells how many frames follow it back to back.
    bool imagej_layout = false;
    bool tags_first = false;
    // Asked for before planning: each frame's strips compressed (a worker
    // writes them where the frames so far end once they are), the
    // directories, each with its frame's strip arrays, behind the last; the
    // offsets' size is chosen then.
    Tiff_Compression compression;
    bool big = false;
    // The last offset a classic TIFF takes; lower only in tests, which so
    // meet the BigTIFF and ImageJ's layout with small stacks.
    uint64_t classic_limit = 0xFFFFFFFFu;
    uint64_t data_start = 0;
    uint64_t frame_bytes = 0;
    Output_File file;
    // Compressed: a frame's strips, where the next frame goes, where each
    // frame went and its strips' sizes (frame k's from k * strip_count).
    uint32_t strip_count = 0;
    uint64_t next_at = 0;
    // Held to take next_at and write there: the compressed frames go out
    // one at a time, since writers waiting on the file's own lock in the
    // kernel spin and take the processors from the ones compressing; and
    // in order, frames_written before the next, so that the same frames
    // give the same bytes. given_up wakes those waiting their turn.
    std::mutex writing;
    std::condition_variable turn;
    uint32_t frames_written = 0;
    bool given_up = false;
    std::vector<uint64_t> frame_at;
    std::vector<uint32_t> strip_sizes;
};

// Plans a stack whose tags are at most as long as those of longest: a
// BigTIFF where its offsets would not all fit 4 bytes (or, asked for,
// ImageJ's own layout). False for what the writer cannot store: no frames,
// or an image write_tiff would refuse for its size or depth.
bool plan_tiff_stack(int32_t width, int32_t height, int32_t bits, uint32_t frames, const Stack_Tags &longest,
                     Tiff_Stack &stack);

// How many of the processors pay converting a stack's frames side by side,
// and what each of them holds for a frame of frame_size bytes besides the
// frame and the conversion's own buffers.
unsigned stack_writers_that_pay(const Tiff_Compression &compression, unsigned processors);
uint64_t stack_writer_memory(const Tiff_Compression &compression, uint64_t frame_size);

// Opens the output at path, as write_tiff does, with room for the frames.
// False after "path : message" when it cannot, or when path is no regular
// file: the frames are written at their offsets.
bool open_tiff_stack(const char *path, Tiff_Stack &stack);

// A writer's own buffer for write_stack_frame: this many bytes.
std::size_t stack_frame_buffer_size(const Tiff_Stack &stack);

// Encodes frame index and writes it at its place; several threads may write
// different frames at once, each with its own buffer and (compressed) its
// own coder, where it has one. 0, or the system's
// error of a write that failed; ECANCELED, with nothing written, where the
// stack was given up while a compressed frame waited for those before it,
// which go first.
int write_stack_frame(Tiff_Stack &stack, uint32_t index, const Sample_Rows &rows, unsigned char *buffer,
                      const Zlib_Coder *coder = nullptr);

// A frame will not be written (its conversion failed): the frames waiting
// their turn behind it give up.
void give_up_stack_frames(Tiff_Stack &stack);

// Writes the tags and directories behind the frames, the file still
// unnamed; then place_tiff_stack puts it in place once check agrees (the
// files of a stack split in several go in place together, once all are
// complete). Each true once done; else "path : file not stored." has been
// said, the new file is dropped and the old file at path kept.
bool complete_tiff_stack(const char *path, Tiff_Stack &stack, const Stack_Tags &tags);
bool place_tiff_stack(const char *path, Tiff_Stack &stack, Store_Check check = {});

// The most bytes a stack of frames planned as like (its size, depth,
// compression and layout asked for) takes with tags at most as long as
// longest: compressed frames each counted at the most their coder may give.
uint64_t largest_stack_size(const Tiff_Stack &like, uint32_t frames, const Stack_Tags &longest);

// Drops an unfinished stack; an old file at its path is kept.
void discard_tiff_stack(Tiff_Stack &stack);
