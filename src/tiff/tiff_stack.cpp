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
//   then           the description and its zero, the metadata, the
//                  metadata's part counts, the strip byte counts and the
//                  resolution's two RATIONALs (the same for every frame),
//                  each where it does not fit its field
//   then, a frame  its strip offsets where they do not fit the field, and
//   at a time      its directory: entry count, 14 entries (15 on the
//                  first page, 17 with metadata), the next directory's
//                  offset (0 at the last)
//
// In ImageJ's layout (tags_first) the tags and frame 0's directory, the only
// one, come first, from offset 8, and the frames from data_start, a page
// boundary behind the room the longest tags planned would take: ImageJ and
// tifffile read images= frames back to back from frame 0's strips.
//
// Compressed, each frame's strips go where the frames so far end, in the
// order the frames are done, and its directory (2 entries more: the
// Software text and the predictor, without it 1) has its own strip byte
// counts; whether the offsets take 4 bytes or 8 is chosen at the end.
//
// Every array starts on an even offset. The frames' places follow from the
// size alone, so workers write them side by side; what follows them is
// written last, once the description is known.
#include "tiff/tiff_stack.h"

#include "byte_order.h"
#include "messages.h"
#include "tiff/tiff_parts.h"
#include "platform/work_buffer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace {

// Bytes of an entry's field, and of an offset or a strip count.
unsigned field_size(bool big)
{
    return big ? 8 : 4;
}

Field_Type offset_type(bool big)
{
    return big ? long8_type : long_type;
}

// What an array of size bytes takes behind the frames: nothing where it
// fits its entry's field, else itself, padded to an even size.
uint64_t out_of_line(uint64_t size, bool big)
{
    return size > field_size(big) ? size + (size & 1) : 0;
}

bool compressed(const Tiff_Stack &stack)
{
    return stack.compression.deflate;
}

unsigned entry_count(const Tiff_Stack &stack, uint32_t frame, const Stack_Tags &tags)
{
    unsigned compression = compressed(stack) ? 1 + (stack.compression.predictor ? 1 : 0) : 0;
    return 11 + resolution_entries + compression + (frame == 0 ? 1 + (tags.metadata.size == 0 ? 0 : 2) : 0);
}

uint64_t directory_size(bool big, unsigned entries)
{
    return big ? 8 + 20 * uint64_t(entries) + 8 : 2 + 12 * uint64_t(entries) + 4;
}

struct Tail_Layout {
    uint64_t description_at, metadata_at, metadata_counts_at, byte_counts_at, resolution_at, software_at;
    uint64_t first_frame_at;  // frame 0's strip offsets, or its directory
    uint64_t offsets_size;    // a frame's strip offsets behind the frames, or 0
    uint64_t counts_size;     // compressed: a frame's strip byte counts (else one array for all), or 0
    uint64_t end;
};

// Every frame's directory; in ImageJ's layout, frame 0's alone.
uint32_t directory_count(const Tiff_Stack &stack)
{
    return stack.tags_first ? 1 : stack.frames;
}

uint64_t header_size(const Tiff_Stack &stack)
{
    return stack.big ? 16 : 8;
}

uint64_t data_end(const Tiff_Stack &stack)
{
    return compressed(stack) ? stack.next_at : stack.data_start + stack.frame_bytes * stack.frames;
}

// Behind the frames, or in ImageJ's layout between the header and them.
uint64_t tags_start(const Tiff_Stack &stack)
{
    uint64_t end = data_end(stack);
    return stack.tags_first ? header_size(stack) : end + (end & 1);
}

std::string software(const Tiff_Stack &stack)
{
    return compressed(stack) ? compression_software_text(stack.compression) : std::string();
}

Tail_Layout plan_tail(const Tiff_Stack &stack, const Tiff_Layout &frame, const Stack_Tags &tags)
{
    bool big = stack.big;
    unsigned number = field_size(big);
    Tail_Layout tail;
    uint64_t at = tags_start(stack);
    tail.description_at = at;
    at += out_of_line(tags.description.size() + 1, big);
    tail.metadata_at = at;
    at += out_of_line(tags.metadata.size, big);
    tail.metadata_counts_at = at;
    at += out_of_line(uint64_t(number) * tags.metadata_counts.size(), big);
    uint64_t counts = out_of_line(uint64_t(number) * frame.strip_count, big);
    tail.byte_counts_at = at;
    at += compressed(stack) ? 0 : counts;
    tail.resolution_at = at;
    at += 2 * out_of_line(8, big);
    tail.software_at = at;
    at += compressed(stack) ? out_of_line(software(stack).size() + 1, big) : 0;
    tail.first_frame_at = at;
    tail.offsets_size = out_of_line(uint64_t(number) * frame.strip_count, big);
    tail.counts_size = compressed(stack) ? counts : 0;
    uint64_t per_frame = tail.offsets_size + tail.counts_size;
    at += directory_count(stack) * (per_frame + directory_size(big, entry_count(stack, 1, tags)));
    tail.end =
        at + directory_size(big, entry_count(stack, 0, tags)) - directory_size(big, entry_count(stack, 1, tags));
    return tail;
}

Tiff_Layout frame_layout(const Tiff_Stack &stack, uint32_t index)
{
    Tiff_Layout layout;
    plan_layout(stack.width, stack.height, stack.bits, nullptr, nullptr, layout);
    if (compressed(stack))
        plan_compressed_strips(layout, stack.height);
    layout.data_start = stack.data_start + stack.frame_bytes * index;
    layout.strips_end = layout.data_start + stack.frame_bytes;
    return layout;
}

// The bytes a block of a frame's strips takes, as write_tiff sizes its own.
std::size_t frame_block_capacity(const Tiff_Stack &stack, const Tiff_Layout &frame)
{
    return std::size_t(std::min<uint64_t>(block_size, stack.frame_bytes)) + 2 * frame.bytes_per_row;
}

void put_padded(Output &out, const unsigned char *data, uint64_t size, bool big)
{
    if (out_of_line(size, big) == 0)
        return;
    const unsigned char zero = 0;
    put_bytes(out, data, size);
    put_bytes(out, &zero, size & 1);
}

// The source's bytes, padded as put_padded pads; false when it gave fewer
// than it said it has.
bool put_source(Output &out, const Byte_Source &source, bool big)
{
    if (out_of_line(source.size, big) == 0)
        return true;
    constexpr std::size_t part = std::size_t(64) << 10;
    for (uint64_t left = source.size; left > 0;) {
        std::size_t want = std::size_t(std::min<uint64_t>(left, part));
        if (source.fill(source.context, reserve(out, want), want) != want)
            return false;
        left -= want;
    }
    const unsigned char zero = 0;
    put_bytes(out, &zero, source.size & 1);
    return true;
}

// Where frame index's strips begin, and each strip's size.
uint64_t first_strip_at(const Tiff_Stack &stack, uint32_t index)
{
    return compressed(stack) ? stack.frame_at[index] : stack.data_start + stack.frame_bytes * index;
}

uint64_t strip_size(const Tiff_Stack &stack, const Tiff_Layout &frame, uint32_t index, uint32_t strip)
{
    return compressed(stack) ? stack.strip_sizes[std::size_t(index) * stack.strip_count + strip]
                             : strip_byte_count(frame, stack.height, strip);
}

void put_directory(Output &out, const Tiff_Stack &stack, const Tiff_Layout &frame, const Tail_Layout &tail,
                   const Stack_Tags &tags, uint32_t index, uint64_t offsets_at, uint64_t next)
{
    bool big = stack.big;
    unsigned entries = entry_count(stack, index, tags);
    if (big)
        write_u64be(reserve(out, 8), entries);
    else
        write_u16be(reserve(out, 2), uint16_t(entries));
    put_image_entries(out, big, stack.width, stack.height, stack.bits, compressed(stack) ? 8 : 1);
    if (index == 0) {
        const auto *text = reinterpret_cast<const unsigned char *>(tags.description.c_str());
        put_bytes_entry(out, big, 270, ascii, text, tags.description.size() + 1, tail.description_at);
    }
    bool one_strip = frame.strip_count == 1;
    uint64_t counts_at = compressed(stack) ? offsets_at + tail.offsets_size : tail.byte_counts_at;
    put_strip_entries(out, big, frame, one_strip ? first_strip_at(stack, index) : offsets_at,
                      one_strip ? strip_size(stack, frame, index, 0) : counts_at, &tags.resolution,
                      tail.resolution_at);
    if (compressed(stack)) {
        std::string text = software(stack);
        put_bytes_entry(out, big, 305, ascii, reinterpret_cast<const unsigned char *>(text.c_str()), text.size() + 1,
                        tail.software_at);
        if (stack.compression.predictor)
            put_number_entry(out, big, short_type, 317, 1, 2);
    }
    if (index == 0 && tags.metadata.size > 0) {
        const std::vector<uint32_t> &counts = tags.metadata_counts;
        put_number_entry(out, big, offset_type(big), 50838, counts.size(),
                         counts.size() == 1 ? counts[0] : tail.metadata_counts_at);
        // The block is always longer than the entry's field: at its offset.
        put_bytes_entry(out, big, 50839, byte_type, nullptr, tags.metadata.size, tail.metadata_at);
    }
    put_long(out, big, next);
}

bool put_stack_tail(Output &out, const Tiff_Stack &stack, const Tail_Layout &tail, const Stack_Tags &tags)
{
    bool big = stack.big;
    Tiff_Layout frame = frame_layout(stack, 0);
    const unsigned char zero = 0;
    uint64_t end = data_end(stack);
    if (!stack.tags_first) {
        move_to(out, end);
        put_bytes(out, &zero, end & 1);
    } else {
        move_to(out, tags_start(stack));
    }
    put_padded(out, reinterpret_cast<const unsigned char *>(tags.description.c_str()), tags.description.size() + 1, big);
    if (!put_source(out, tags.metadata, big))
        return false;
    if (out_of_line(uint64_t(field_size(big)) * tags.metadata_counts.size(), big) > 0) {
        for (uint32_t count : tags.metadata_counts)
            put_long(out, big, count);
    }
    if (tail.offsets_size > 0 && !compressed(stack))
        put_strip_byte_counts(out, big, frame, stack.height);
    if (!big)
        put_resolution_values(out, tags.resolution);
    std::string text = software(stack);
    if (compressed(stack))
        put_padded(out, reinterpret_cast<const unsigned char *>(text.c_str()), text.size() + 1, big);
    uint64_t at = tail.first_frame_at;
    uint32_t directories = directory_count(stack);
    uint64_t per_frame = tail.offsets_size + tail.counts_size;
    for (uint32_t k = 0; k < directories; ++k) {
        uint64_t offsets_at = at;
        if (tail.offsets_size > 0) {
            // Each strip behind the one before it.
            uint64_t strip_at = first_strip_at(stack, k);
            for (uint32_t s = 0; s < frame.strip_count; strip_at += strip_size(stack, frame, k, s++))
                put_long(out, big, strip_at);
            for (uint32_t s = 0; compressed(stack) && s < frame.strip_count; ++s)
                put_long(out, big, strip_size(stack, frame, k, s));
        }
        uint64_t directory_at = at + per_frame;
        at = directory_at + directory_size(big, entry_count(stack, k, tags));
        put_directory(out, stack, frame, tail, tags, k, offsets_at, k + 1 < directories ? at + per_frame : 0);
    }
    return true;
}

void put_stack_header(Output &out, const Tiff_Stack &stack, const Tail_Layout &tail)
{
    uint64_t first_directory = tail.first_frame_at + tail.offsets_size + tail.counts_size;
    unsigned char *header = reserve(out, std::size_t(header_size(stack)));
    header[0] = 'M';
    header[1] = 'M';
    if (stack.big) {
        write_u16be(header + 2, 43);
        write_u16be(header + 4, 8);
        write_u16be(header + 6, 0);
        write_u64be(header + 8, first_directory);
    } else {
        write_u16be(header + 2, 42);
        write_u32be(header + 4, uint32_t(first_directory));
    }
}

} // namespace

bool plan_tiff_stack(int32_t width, int32_t height, int32_t bits, uint32_t frames, const Stack_Tags &longest,
                     Tiff_Stack &stack)
{
    Tiff_Layout frame;
    if (frames == 0 || !plan_layout(width, height, bits, nullptr, nullptr, frame))
        return false;
    stack.width = width;
    stack.height = height;
    stack.bits = bits;
    stack.frames = frames;
    stack.frame_bytes = uint64_t(frame.bytes_per_row) * uint32_t(height);
    stack.big = false;
    stack.tags_first = false;
    stack.data_start = 8;
    if (compressed(stack)) {
        // Room for either header: the offsets' size is chosen at the end.
        if ((bits != 8 && bits != 16) || stack.imagej_layout)
            return false;
        plan_compressed_strips(frame, height);
        stack.strip_count = frame.strip_count;
        stack.data_start = 16;
        stack.next_at = stack.data_start;
        stack.frame_at.assign(frames, 0);
        stack.strip_sizes.assign(std::size_t(frames) * frame.strip_count, 0);
        return true;
    }
    if (plan_tail(stack, frame, longest).end <= stack.classic_limit)
        return true;
    if (stack.imagej_layout) {
        // The frames begin on a page, behind the room the longest tags take.
        stack.tags_first = true;
        uint64_t tags_end = plan_tail(stack, frame, longest).end;
        stack.data_start = (tags_end + page_size - 1) / page_size * page_size;
        return stack.data_start <= stack.classic_limit;
    }
    stack.big = true;
    stack.data_start = 16;
    return true;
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
    Tiff_Layout frame = frame_layout(stack, 0);
    if (compressed(stack))
        return compressed_strip_room(frame, stack.compression) * frame.strip_count;
    return buffer_size(frame_block_capacity(stack, frame));
}

int write_stack_frame(Tiff_Stack &stack, uint32_t index, const Sample_Rows &rows, unsigned char *buffer)
{
    Tiff_Layout frame = frame_layout(stack, index);
    if (compressed(stack)) {
        // Compressed whole, then written where the counter says: the frames
        // lie in the order they were done.
        std::size_t room = compressed_strip_room(frame, stack.compression);
        std::unique_ptr<uint64_t[]> sizes(new (std::nothrow) uint64_t[frame.strip_count]);
        if (room == 0 || !sizes ||
            !compress_image_strips(stack.width, stack.height, stack.bits, rows, stack.compression, frame, room, buffer,
                                   sizes.get()))
            return ENOMEM;
        uint64_t total = 0;
        for (uint32_t s = 0; s < frame.strip_count; ++s) {
            stack.strip_sizes[std::size_t(index) * stack.strip_count + s] = uint32_t(sizes[s]);
            total += sizes[s];
        }
        std::lock_guard<std::mutex> one_at_a_time(stack.writing);
        uint64_t at = stack.next_at;
        stack.next_at += total + (total & 1);
        stack.frame_at[index] = at;
        return write_output_file(stack.file, buffer, std::size_t(total), at) ? 0 : (errno ? errno : EIO);
    }
    return put_strips(stack.file, frame, stack.width, stack.height, stack.bits, rows, buffer,
                      frame_block_capacity(stack, frame));
}

bool finish_tiff_stack(const char *path, Tiff_Stack &stack, const Stack_Tags &tags, Store_Check check)
{
    // Compressed, the frames' end is known only now: a BigTIFF where the
    // tags behind it would pass 4 GiB.
    if (compressed(stack)) {
        stack.big = false;
        stack.big = plan_tail(stack, frame_layout(stack, 0), tags).end > stack.classic_limit;
    }
    Tail_Layout tail = plan_tail(stack, frame_layout(stack, 0), tags);
    // Tags longer than those planned would not fit before the frames.
    if (stack.tags_first && tail.end > stack.data_start) {
        discard_tiff_stack(stack);
        return not_stored(path, "file not stored.");
    }
    Work_Buffer buffer = take_work_buffer(buffer_size(block_size));
    if (!buffer) {
        discard_tiff_stack(stack);
        return not_stored(path, "TIFF work memory allocation error.");
    }
    Output out = start_output(stack.file, buffer.get(), block_size, false);
    if (!put_stack_tail(out, stack, tail, tags))
        out.failed = true;
    flush(out);
    move_to(out, 0);
    put_stack_header(out, stack, tail);
    return store_output(out, stack.file, path, check);
}

void discard_tiff_stack(Tiff_Stack &stack)
{
    discard_output_file(stack.file);
}
