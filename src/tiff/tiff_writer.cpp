// SPDX-License-Identifier: MIT
// The file, in the order it is written; every number big-endian:
//
//   offset            content
//   0                 "MM", 42, offset of the directory (4 bytes)
//   8                 description and its zero, plus a pad byte when that
//                     length L is odd; only when L > 4, else the text sits
//                     in its directory entry
//   (then)            with a resolution: XResolution's and YResolution's
//                     RATIONALs, 8 bytes each
//   data_start        the strips back to back: rows_per_strip rows each, the
//                     last one the rest; a 00 byte when they end on an odd
//                     offset
//   offsets_start     with several strips: their offsets, then their byte
//                     counts, 4 bytes each
//   directory_offset  entry count, 11 or 12 entries of 12 bytes (3 more with a
//                     resolution), 00000000
//
// The whole layout follows from the size, the depth, the description and the
// resolution, so every part can be written at its offset: a regular file by
// several writers at once.
#include "tiff/tiff_writer.h"

#include "byte_order.h"
#include "messages.h"
#include "platform/output_file.h"
#include "platform/work_buffer.h"
#include "tiff/tiff_parts.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Everything behind the strips, from strips_end on.
void put_tail(Output &out, const Tiff_Layout &layout, int32_t width, int32_t height, int32_t bits,
              const char *description, const Tiff_Resolution *resolution)
{
    unsigned char zeros[1] = {};
    put_bytes(out, zeros, layout.offsets_start - layout.strips_end);

    if (layout.strip_count > 1) {
        put_strip_offsets(out, false, layout, height, layout.data_start);
        put_strip_byte_counts(out, false, layout, height);
    }

    write_u16be(reserve(out, 2), layout.entry_count);
    put_image_entries(out, false, width, height, bits);
    if (description)
        put_bytes_entry(out, false, 270, ascii, reinterpret_cast<const unsigned char *>(description),
                        layout.description_size, 8);
    bool one_strip = layout.strip_count == 1;
    put_strip_entries(out, false, layout, one_strip ? layout.data_start : layout.offsets_start,
                      one_strip ? strip_byte_count(layout, height, 0) : layout.offsets_start + 4 * uint64_t(layout.strip_count),
                      resolution, layout.resolution_at);
    put_u32(out, 0);
}
} // namespace

bool write_tiff(const char *path, int32_t width, int32_t height, int32_t bits, const Sample_Rows &rows,
                const char *description, Store_Check check, const Tiff_Resolution *resolution)
{
    Tiff_Layout layout;
    if (!plan_layout(width, height, bits, description, resolution, layout))
        return not_stored(path, "file not stored.");
    // A block and the parts of the two rows it shares with its neighbours;
    // the head or the tail of the file.
    std::size_t capacity = std::size_t(std::min<uint64_t>(block_size, layout.file_size)) + 2 * layout.bytes_per_row;
    Work_Buffer block = take_work_buffer(buffer_size(capacity));
    if (!block)
        return not_stored(path, "TIFF work memory allocation error.");

    Output_File file;
    if (!open_output_file(path, file))
        return not_stored(path, "file not stored.", errno);
    bool reserved = reserve_output_file(file, layout.file_size);
    Output out = start_output(file, block.get(), capacity, !reserved);
    out.error = reserved ? 0 : errno;
    put_file_head(out, layout, description, resolution, layout.directory_offset);
    flush(out);
    if (!out.failed) {
        out.error = put_strips(file, layout, width, height, bits, rows, block.get(), capacity);
        out.failed = out.error != 0;
        move_to(out, layout.strips_end);
    }
    put_tail(out, layout, width, height, bits, description, resolution);
    return store_output(out, file, path, check);
}

bool plan_tiff_frame(int32_t width, int32_t height, int32_t bits, const char *description,
                     const Tiff_Resolution *resolution, Tiff_Frame &frame)
{
    Tiff_Layout layout;
    if (!plan_layout(width, height, bits, description, resolution, layout))
        return false;
    frame.file_size = layout.file_size;
    frame.width = width;
    frame.height = height;
    frame.bits = bits;
    frame.strips_offset = layout.data_start;
    frame.bytes_per_row = layout.bytes_per_row;
    frame.tail_offset = layout.strips_end;
    // Room for either part at once, so that nothing is ever flushed; and
    // nothing could be, the output having failed from the start.
    auto room = std::size_t(std::max<uint64_t>(layout.data_start, layout.file_size - layout.strips_end));
    std::vector<unsigned char> buffer(buffer_size(room));
    Output_File none;
    Output out = start_output(none, buffer.data(), room, true);
    put_file_head(out, layout, description, resolution, layout.directory_offset);
    frame.head.assign(out.block, out.block + out.used);
    move_to(out, layout.strips_end);
    out.used = 0;
    put_tail(out, layout, width, height, bits, description, resolution);
    frame.tail.assign(out.block, out.block + out.used);
    return true;
}

bool tiff_strips_hold(const Input_File &file, const Tiff_Frame &frame, const Sample_Rows &rows)
{
    // The strips lie back to back, each of whole rows: they are the rows'
    // encodings one after another.
    std::size_t row_bytes = frame.bytes_per_row;
    std::size_t rows_per_block = std::max<std::size_t>(1, block_size / row_bytes);
    std::vector<unsigned char> expected(rows_per_block * row_bytes), found(expected.size());
    uint64_t offset = frame.strips_offset;
    for (int32_t y = 0; y < frame.height;) {
        std::size_t count = std::min<std::size_t>(rows_per_block, std::size_t(frame.height - y));
        for (std::size_t i = 0; i < count; ++i)
            encode_row(rows.rows[std::size_t(y) + i], uint32_t(frame.width), rows.map, frame.bits,
                       expected.data() + i * row_bytes);
        std::size_t size = count * row_bytes;
        if (read_input_at(file, found.data(), size, offset) != size ||
            std::memcmp(found.data(), expected.data(), size) != 0)
            return false;
        offset += size;
        y += int32_t(count);
    }
    return true;
}
