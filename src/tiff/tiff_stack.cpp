// SPDX-License-Identifier: MIT
// The file, every number big-endian, offsets 4 bytes (a TIFF) or 8 (a
// BigTIFF):
//
//   offset         content
//   0              "MM", 42, offset of the first directory (4 bytes); or
//                  "MM", 43, 8, 0, offset of the first directory (8 bytes)
//   data_start     the strips of frame 0, of frame 1, ... back to back,
//                  each frame's as write_tiff lays out one image's; a 00
//                  byte when they end on an odd offset
//   then           the values the directories share, each where it does
//                  not fit its field: the description and its zero, the
//                  metadata, the metadata's part counts, the strip byte
//                  counts (uncompressed: the same for every frame), the
//                  resolution's two RATIONALs, the Software text
//                  (compressed)
//   then, a frame  its strip offsets where they do not fit the field, and
//   at a time      its directory: entry count, the entries (the first
//                  page's with the description and the metadata), the next
//                  directory's offset (0 at the last)
//
// In ImageJ's layout (tags_first) the tags and frame 0's directory, the only
// one, come first, from offset 8, and the frames from data_start, a page
// boundary behind the room the longest tags planned would take: ImageJ and
// tifffile read images= frames back to back from frame 0's strips.
//
// Compressed, each frame's strips go where the frames before it end, in
// frame order, and its directory (with the Software text and the
// predictor) has its own strip byte counts behind its strip offsets;
// whether the offsets take 4 bytes or 8 is chosen at the end.
//
// Every array starts on an even offset. The frames' places follow from the
// size alone, so workers write them side by side; what follows them is
// written last, once the description is known.
#include "tiff/tiff_stack.h"

#include "platform/work_buffer.h"
#include "tiff/block_output.h"
#include "tiff/image_file.h"
#include "tiff/strip_coder.h"
#include "tiff/strips.h"
#include "tiff/tiff_directory.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

namespace {

bool compressed(const Tiff_Stack &stack)
{
    return stack.compression.deflate;
}

// The values behind the frames that every directory shares, written once
// in this order, and those of each frame, before its directory.
constexpr std::initializer_list<Tag> shared_plain = {tag_image_description,  tag_imagej_metadata,
                                                     tag_imagej_metadata_counts, tag_strip_byte_counts,
                                                     tag_x_resolution, tag_y_resolution};
constexpr std::initializer_list<Tag> shared_compressed = {tag_image_description, tag_imagej_metadata,
                                                          tag_imagej_metadata_counts, tag_x_resolution,
                                                          tag_y_resolution, tag_software};
constexpr std::initializer_list<Tag> own_plain = {tag_strip_offsets};
constexpr std::initializer_list<Tag> own_compressed = {tag_strip_offsets, tag_strip_byte_counts};

std::initializer_list<Tag> shared_values(const Tiff_Stack &stack)
{
    return compressed(stack) ? shared_compressed : shared_plain;
}

std::initializer_list<Tag> own_values(const Tiff_Stack &stack)
{
    return compressed(stack) ? own_compressed : own_plain;
}

// Every frame's directory; in ImageJ's layout, frame 0's alone.
uint32_t directory_count(const Tiff_Stack &stack)
{
    return stack.tags_first ? 1 : stack.frames;
}

uint64_t data_end(const Tiff_Stack &stack)
{
    return compressed(stack) ? stack.next_at : stack.data_start + stack.frame_bytes * stack.frames;
}

// Behind the frames, or in ImageJ's layout between the header and them.
uint64_t tags_start(const Tiff_Stack &stack)
{
    uint64_t end = data_end(stack);
    return stack.tags_first ? tiff_header_size(stack.big) : end + (end & 1);
}

Strip_Layout frame_strips(const Tiff_Stack &stack)
{
    Strip_Layout strips;
    plan_strips(stack.width, stack.height, stack.bits, compressed(stack), strips);
    return strips;
}

// Where frame index's strips begin, and each strip's size.
uint64_t first_strip_at(const Tiff_Stack &stack, uint32_t index)
{
    return compressed(stack) ? stack.frame_at[index] : stack.data_start + stack.frame_bytes * index;
}

// Frame index's directory, its strips where they are; the first page's
// with the description and the labels' block.
Tiff_Directory frame_directory(const Tiff_Stack &stack, const Strip_Layout &strips, const Stack_Tags &tags,
                               uint32_t index)
{
    Tiff_Directory directory;
    add_image_entries(directory, stack.big, stack.width, stack.height, stack.bits, strips, &tags.resolution,
                      stack.compression);
    std::vector<uint64_t> sizes = strip_byte_counts(strips, stack.height), offsets(strips.strip_count);
    if (compressed(stack))
        sizes.assign(stack.strip_sizes.begin() + std::ptrdiff_t(std::size_t(index) * strips.strip_count),
                     stack.strip_sizes.begin() + std::ptrdiff_t(std::size_t(index + 1) * strips.strip_count));
    uint64_t at = first_strip_at(stack, index);
    for (uint32_t s = 0; s < strips.strip_count; at += sizes[s++])
        offsets[s] = at;
    set_strip_entries(directory, offsets, sizes);
    if (index == 0) {
        add_entry(directory, text_entry(tag_image_description, tags.description));
        if (tags.metadata.size > 0) {
            std::vector<uint64_t> counts(tags.metadata_counts.begin(), tags.metadata_counts.end());
            add_entry(directory, numbers_entry(tag_imagej_metadata_counts, offset_type(stack.big), counts));
            add_entry(directory, source_entry(tag_imagej_metadata, byte_type, tags.metadata));
        }
    }
    return directory;
}

// A frame's own values and its directory: the room they take.
uint64_t frame_room(const Tiff_Stack &stack, Tiff_Directory &directory)
{
    return place_values(directory, own_values(stack), 0, stack.big) + directory_size(directory, stack.big);
}

// The first page's directory with the shared values placed from
// tags_start on; where they end.
uint64_t place_first(const Tiff_Stack &stack, const Strip_Layout &strips, const Stack_Tags &tags,
                     Tiff_Directory &first)
{
    first = frame_directory(stack, strips, tags, 0);
    return place_values(first, shared_values(stack), tags_start(stack), stack.big);
}

// Where the tags and directories end.
uint64_t plan_tail_end(const Tiff_Stack &stack, const Stack_Tags &tags)
{
    Strip_Layout strips = frame_strips(stack);
    Tiff_Directory first;
    uint64_t end = place_first(stack, strips, tags, first) + frame_room(stack, first);
    if (directory_count(stack) > 1) {
        Tiff_Directory other = frame_directory(stack, strips, tags, 1);
        end += (directory_count(stack) - 1) * frame_room(stack, other);
    }
    return end;
}

// The tags and directories, from tags_start on; where frame 0's directory
// lies. False when the metadata gave fewer bytes than it said it has.
bool put_stack_tail(Block_Output &out, const Tiff_Stack &stack, const Stack_Tags &tags, uint64_t &first_directory)
{
    bool big = stack.big;
    Strip_Layout strips = frame_strips(stack);
    uint64_t end = data_end(stack);
    move_to(out, stack.tags_first ? tags_start(stack) : end);
    if (!stack.tags_first)
        put_zeros(out, end & 1);
    Tiff_Directory first;
    uint64_t at = place_first(stack, strips, tags, first);
    if (!put_values(out, first, shared_values(stack), big))
        return false;
    uint32_t directories = directory_count(stack);
    Tiff_Directory directory = std::move(first);
    for (uint32_t k = 0; k < directories; ++k) {
        if (k > 0) {
            Tiff_Directory next = frame_directory(stack, strips, tags, k);
            share_values(next, directory, shared_values(stack));
            directory = std::move(next);
        }
        uint64_t values_at = at;
        uint64_t directory_at = place_values(directory, own_values(stack), values_at, big);
        if (k == 0)
            first_directory = directory_at;
        put_values(out, directory, own_values(stack), big);
        at = directory_at + directory_size(directory, big);
        // The next frame's own values, as large as this one's, come first.
        put_directory(out, directory, big, k + 1 < directories ? at + (directory_at - values_at) : 0);
    }
    return true;
}

} // namespace

bool plan_tiff_stack(int32_t width, int32_t height, int32_t bits, uint32_t frames, const Stack_Tags &longest,
                     Tiff_Stack &stack)
{
    Strip_Layout strips;
    if (frames == 0 || !plan_strips(width, height, bits, false, strips))
        return false;
    stack.width = width;
    stack.height = height;
    stack.bits = bits;
    stack.frames = frames;
    stack.frame_bytes = uint64_t(strips.bytes_per_row) * uint32_t(height);
    stack.big = false;
    stack.tags_first = false;
    stack.data_start = tiff_header_size(false);
    if (compressed(stack)) {
        // Room for either header: the offsets' size is chosen at the end.
        if ((bits != 8 && bits != 16) || stack.imagej_layout)
            return false;
        plan_strips(width, height, bits, true, strips);
        stack.strip_count = strips.strip_count;
        stack.data_start = tiff_header_size(true);
        stack.next_at = stack.data_start;
        stack.frames_written = 0;
        stack.given_up = false;
        stack.frame_at.assign(frames, 0);
        stack.strip_sizes.assign(std::size_t(frames) * strips.strip_count, 0);
        return true;
    }
    if (plan_tail_end(stack, longest) <= stack.classic_limit)
        return true;
    if (stack.imagej_layout) {
        // The frames begin on a page, behind the room the longest tags take.
        stack.tags_first = true;
        uint64_t tags_end = plan_tail_end(stack, longest);
        stack.data_start = (tags_end + page_size - 1) / page_size * page_size;
        return stack.data_start <= stack.classic_limit;
    }
    stack.big = true;
    stack.data_start = tiff_header_size(true);
    return true;
}

unsigned stack_writers_that_pay(const Tiff_Compression &compression, unsigned processors)
{
    // The writers' writes into the one file take turns on its lock (ext4
    // holds the inode's for each write): past 8 of them, the ones waiting
    // cost more than they overlap. Measured with 15 processors, 200 x
    // 2048²: median 387 ms with 8, 464 ms with 15. Compressing, the work is
    // the processors' and the writes are few: all of them (200 dim frames of
    // 2048², until synced: median 0.82 s with 8, 0.54 s with 15).
    constexpr unsigned most_plain = 8;
    return compression.deflate ? processors : std::min(processors, most_plain);
}

uint64_t stack_writer_memory(const Tiff_Compression &compression, uint64_t frame_size)
{
    // Compressed, the frame's compressed copy, about as large as the frame.
    return compression.deflate ? frame_size : 0;
}

bool open_tiff_stack(const char *path, Tiff_Stack &stack)
{
    if (!open_output_file(path, stack.file, In_Place::refused))
        return not_stored(path,
                          stack.file.refused_in_place
                              ? "file not stored: the folder takes no new file, and a stack is never written over "
                                "the old one in place."
                              : "file not stored.",
                          errno);
    if (!output_takes_offsets(stack.file)) {
        discard_output_file(stack.file);
        return not_stored(path, "a stack is stored in a regular file, not a pipe or device.");
    }
    uint64_t size = compressed(stack) ? 0 : stack.data_start + stack.frame_bytes * stack.frames;
    if (!reserve_output_file(stack.file, size)) {
        int error = errno;
        discard_output_file(stack.file);
        return not_stored(path, "file not stored.", error);
    }
    return true;
}

std::size_t stack_frame_buffer_size(const Tiff_Stack &stack)
{
    Strip_Layout strips = frame_strips(stack);
    if (compressed(stack))
        return compressed_strip_room(strips, stack.compression) * strips.strip_count;
    return buffer_size(strip_block_capacity(strips, stack.frame_bytes));
}

int write_stack_frame(Tiff_Stack &stack, uint32_t index, const Sample_Rows &rows, unsigned char *buffer,
                      const Zlib_Coder *coder)
{
    Strip_Layout strips = frame_strips(stack);
    if (compressed(stack)) {
        // Compressed whole, side by side with other frames, then written
        // behind the frame before it once that one is.
        std::size_t room = compressed_strip_room(strips, stack.compression);
        std::vector<uint64_t> sizes;
        if (room == 0 || !compress_image_strips(stack.width, stack.height, stack.bits, rows, stack.compression, strips,
                                                room, buffer, sizes, coder))
            return ENOMEM;
        uint64_t total = 0;
        for (uint32_t s = 0; s < strips.strip_count; ++s) {
            stack.strip_sizes[std::size_t(index) * stack.strip_count + s] = uint32_t(sizes[s]);
            total += sizes[s];
        }
        std::unique_lock<std::mutex> one_at_a_time(stack.writing);
        stack.turn.wait(one_at_a_time, [&] { return stack.frames_written == index || stack.given_up; });
        if (stack.given_up)
            return ECANCELED;
        uint64_t at = stack.next_at;
        stack.next_at += total + (total & 1);
        stack.frame_at[index] = at;
        bool written = write_output_file(stack.file, buffer, std::size_t(total), at);
        int error = written ? 0 : (errno ? errno : EIO);
        ++stack.frames_written;
        stack.given_up = stack.given_up || !written;
        stack.turn.notify_all();
        return error;
    }
    return put_strips(stack.file, strips, stack.data_start + stack.frame_bytes * index, stack.width, stack.height,
                      stack.bits, rows, buffer, strip_block_capacity(strips, stack.frame_bytes));
}

namespace {

bool complete_stack(const char *path, Tiff_Stack &stack, const Stack_Tags &tags)
{
    // Compressed, the frames' end is known only now: a BigTIFF where the
    // tags behind it would pass 4 GiB.
    if (compressed(stack)) {
        stack.big = false;
        stack.big = plan_tail_end(stack, tags) > stack.classic_limit;
    }
    // Tags longer than those planned would not fit before the frames.
    if (stack.tags_first && plan_tail_end(stack, tags) > stack.data_start) {
        discard_tiff_stack(stack);
        return not_stored(path, "file not stored.");
    }
    Work_Buffer buffer = take_work_buffer(buffer_size(block_size));
    if (!buffer) {
        discard_tiff_stack(stack);
        return not_stored(path, "TIFF work memory allocation error.");
    }
    Block_Output out = start_output(stack.file, buffer.get(), block_size, false);
    uint64_t first_directory = 0;
    if (!put_stack_tail(out, stack, tags, first_directory))
        out.failed = true;
    flush(out);
    move_to(out, 0);
    put_tiff_header(out, stack.big, first_directory);
    flush(out);
    if (out.failed) {
        discard_tiff_stack(stack);
        return not_stored(path, "file not stored.", out.error);
    }
    return true;
}

} // namespace

void give_up_stack_frames(Tiff_Stack &stack)
{
    std::lock_guard<std::mutex> hold(stack.writing);
    stack.given_up = true;
    stack.turn.notify_all();
}

bool complete_tiff_stack(const char *path, Tiff_Stack &stack, const Stack_Tags &tags)
{
    try {
        return complete_stack(path, stack, tags);
    } catch (const std::bad_alloc &) {
        discard_tiff_stack(stack);
        return not_stored(path, "TIFF work memory allocation error.");
    }
}

bool place_tiff_stack(const char *path, Tiff_Stack &stack, Store_Check check)
{
    if (check.confirm && !check.confirm(check.context)) {
        discard_tiff_stack(stack);
        return not_stored(path, "file not stored.");
    }
    if (!commit_output_file(stack.file))
        return not_stored(path, "file not stored.", errno);
    return true;
}

uint64_t largest_stack_size(const Tiff_Stack &like, uint32_t frames, const Stack_Tags &longest)
{
    Tiff_Stack stack;
    stack.compression = like.compression;
    stack.imagej_layout = like.imagej_layout;
    stack.classic_limit = like.classic_limit;
    if (!plan_tiff_stack(like.width, like.height, like.bits, frames, longest, stack))
        return UINT64_MAX;
    if (compressed(stack)) {
        Strip_Layout strips = frame_strips(stack);
        uint64_t most = most_compressed_bytes(strip_byte_counts(strips, stack.height), stack.compression);
        stack.next_at = stack.data_start + frames * (most + (most & 1));
        stack.big = plan_tail_end(stack, longest) > stack.classic_limit;
    }
    return plan_tail_end(stack, longest);
}

void discard_tiff_stack(Tiff_Stack &stack)
{
    discard_output_file(stack.file);
}
