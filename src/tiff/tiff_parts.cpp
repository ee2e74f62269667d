// SPDX-License-Identifier: MIT
#include "tiff/tiff_parts.h"

#include "byte_order.h"
#include "cpu_dispatch.h"
#include "messages.h"
#include "platform/thread.h"
#include "platform/work_buffer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

bool plan_layout(int32_t width, int32_t height, int32_t bits, const char *description,
                 const Tiff_Resolution *resolution, Tiff_Layout &layout)
{
    if (width < 1 || height < 1 || bits < 1 || bits > 16 || width > 0xFFFF || height > 0xFFFF)
        return false;
    layout.bytes_per_row = (uint32_t(bits) * uint32_t(width) + 7) / 8;
    layout.rows_per_strip = layout.bytes_per_row <= max_strip_bytes ? max_strip_bytes / layout.bytes_per_row : 1;
    layout.strip_count = (uint32_t(height) + layout.rows_per_strip - 1) / layout.rows_per_strip;
    layout.description_size = description ? std::strlen(description) + 1 : 0;
    layout.data_start = 8;
    if (layout.description_size > 4)
        layout.data_start += layout.description_size + (layout.description_size & 1);
    layout.resolution_at = resolution ? layout.data_start : 0;
    if (resolution)
        layout.data_start += 16;
    layout.strips_end = layout.data_start + uint64_t(layout.bytes_per_row) * uint32_t(height);
    layout.offsets_start = layout.strips_end + (layout.strips_end & 1);
    layout.directory_offset = layout.offsets_start + (layout.strip_count > 1 ? 8 * uint64_t(layout.strip_count) : 0);
    layout.entry_count = uint16_t((description ? 12 : 11) + (resolution ? resolution_entries : 0));
    layout.file_size = layout.directory_offset + 2 + 12 * layout.entry_count + 4;
    return layout.file_size <= 0xFFFFFFFFu;
}

uint32_t strip_byte_count(const Tiff_Layout &layout, int32_t height, uint32_t strip)
{
    uint32_t rows = std::min(layout.rows_per_strip, uint32_t(height) - strip * layout.rows_per_strip);
    return rows * layout.bytes_per_row;
}


std::size_t buffer_size(std::size_t capacity)
{
    return capacity + 2 * page_size;
}


Output start_output(Output_File &file, unsigned char *buffer, std::size_t capacity, bool failed)
{
    auto address = reinterpret_cast<std::uintptr_t>(buffer);
    unsigned char *page = buffer + (page_size - address % page_size) % page_size;
    return Output{file, page, capacity, page, 0, 0, failed, 0};
}

void move_to(Output &out, uint64_t offset)
{
    out.offset = offset;
    out.block = out.page + offset % page_size;
}

void flush_range(Output &out, uint64_t from, uint64_t to)
{
    if (to > from && !out.failed && !write_output_file(out.file, out.block + (from - out.offset), std::size_t(to - from), from)) {
        out.failed = true;
        out.error = errno;
    }
    move_to(out, to);
    out.used = 0;
}

void flush(Output &out)
{
    flush_range(out, out.offset, out.offset + out.used);
}

unsigned char *reserve(Output &out, std::size_t size)
{
    if (out.capacity - out.used < size)
        flush(out);
    unsigned char *room = out.block + out.used;
    out.used += size;
    return room;
}

void put_bytes(Output &out, const unsigned char *data, uint64_t size)
{
    while (size > 0) {
        std::size_t part = std::size_t(std::min<uint64_t>(size, out.capacity));
        std::memcpy(reserve(out, part), data, part);
        data += part;
        size -= part;
    }
}

bool not_stored(const char *path, const char *message, int error)
{
    say(stderr, "%s : %s\n", path, message);
    note_reason(error);
    return false;
}

bool store_output(Output &out, Output_File &file, const char *path, Store_Check check)
{
    flush(out);
    if (out.failed || (check.confirm && !check.confirm(check.context))) {
        discard_output_file(file);
        return not_stored(path, "file not stored.", out.error);
    }
    if (!commit_output_file(file))
        return not_stored(path, "file not stored.", errno);
    return true;
}

void put_u32(Output &out, uint32_t value)
{
    write_u32be(reserve(out, 4), value);
}

void put_entry(Output &out, bool big, uint16_t tag, Field_Type type, uint64_t count, const unsigned char field[8])
{
    unsigned char *entry = reserve(out, big ? 20 : 12);
    write_u16be(entry, tag);
    write_u16be(entry + 2, type);
    if (big)
        write_u64be(entry + 4, count);
    else
        write_u32be(entry + 4, uint32_t(count));
    std::memcpy(entry + (big ? 12 : 8), field, big ? 8 : 4);
}

void put_number_entry(Output &out, bool big, Field_Type type, uint16_t tag, uint64_t count, uint64_t value)
{
    unsigned type_size = type == short_type ? 2 : type == long8_type ? 8 : 4;
    unsigned field_size = big ? 8 : 4;
    unsigned char field[8] = {};
    if (count * type_size > field_size || type_size == field_size)
        big ? write_u64be(field, value) : write_u32be(field, uint32_t(value));
    else if (type_size == 2)
        write_u16be(field, uint16_t(value));
    else
        write_u32be(field, uint32_t(value));
    put_entry(out, big, tag, type, count, field);
}

void put_long(Output &out, bool big, uint64_t value)
{
    if (big)
        write_u64be(reserve(out, 8), value);
    else
        put_u32(out, uint32_t(value));
}

void put_bytes_entry(Output &out, bool big, uint16_t tag, Field_Type type, const unsigned char *data, uint64_t size,
                     uint64_t offset)
{
    unsigned char field[8] = {};
    if (size <= (big ? 8u : 4u))
        std::memcpy(field, data, std::size_t(size));
    else if (big)
        write_u64be(field, offset);
    else
        write_u32be(field, uint32_t(offset));
    put_entry(out, big, tag, type, size, field);
}

void put_image_entries(Output &out, bool big, int32_t width, int32_t height, int32_t bits, uint16_t compression)
{
    put_number_entry(out, big, short_type, 256, 1, uint32_t(width));
    put_number_entry(out, big, short_type, 257, 1, uint32_t(height));
    put_number_entry(out, big, short_type, 258, 1, uint32_t(bits));
    put_number_entry(out, big, short_type, 259, 1, compression);
    put_number_entry(out, big, short_type, 262, 1, bits == 1 ? 0 : 1);
    put_number_entry(out, big, short_type, 266, 1, 1);
}

void put_strip_entries(Output &out, bool big, const Tiff_Layout &layout, uint64_t offsets, uint64_t byte_counts,
                       const Tiff_Resolution *resolution, uint64_t resolution_at)
{
    Field_Type type = big ? long8_type : long_type;
    put_number_entry(out, big, type, 273, layout.strip_count, offsets);
    put_number_entry(out, big, short_type, 277, 1, 1);
    put_number_entry(out, big, short_type, 278, 1, layout.rows_per_strip);
    put_number_entry(out, big, type, 279, layout.strip_count, byte_counts);
    if (resolution) {
        // A RATIONAL fills a BigTIFF's field; a TIFF's holds its offset.
        unsigned char field[8] = {};
        for (uint16_t tag : {uint16_t(282), uint16_t(283)}) {
            if (big) {
                write_u32be(field, resolution->numerator);
                write_u32be(field + 4, resolution->denominator);
            } else {
                write_u32be(field, uint32_t(resolution_at + (tag == 283 ? 8 : 0)));
            }
            put_entry(out, big, tag, rational_type, 1, field);
        }
    }
    put_number_entry(out, big, short_type, 284, 1, 1);
    if (resolution)
        put_number_entry(out, big, short_type, 296, 1, resolution->unit);
}

void put_file_head(Output &out, const Tiff_Layout &layout, const char *description,
                   const Tiff_Resolution *resolution, uint64_t directory_offset)
{
    unsigned char *header = reserve(out, 8);
    header[0] = 'M';
    header[1] = 'M';
    write_u16be(header + 2, 42);
    write_u32be(header + 4, uint32_t(directory_offset));
    unsigned char zeros[1] = {};
    if (layout.description_size > 4) {
        put_bytes(out, reinterpret_cast<const unsigned char *>(description), layout.description_size);
        put_bytes(out, zeros, layout.description_size & 1);
    }
    if (resolution)
        put_resolution_values(out, *resolution);
}

void put_resolution_values(Output &out, const Tiff_Resolution &resolution)
{
    for (int i = 0; i < 2; ++i) {
        put_u32(out, resolution.numerator);
        put_u32(out, resolution.denominator);
    }
}

void put_strip_offsets(Output &out, bool big, const Tiff_Layout &layout, int32_t height, uint64_t first)
{
    for (uint32_t s = 0; s < layout.strip_count; ++s) {
        put_long(out, big, first);
        first += strip_byte_count(layout, height, s);
    }
}

void put_strip_byte_counts(Output &out, bool big, const Tiff_Layout &layout, int32_t height)
{
    for (uint32_t s = 0; s < layout.strip_count; ++s)
        put_long(out, big, strip_byte_count(layout, height, s));
}

namespace {

// The two rows nearly every image has, 16 bits as they are and 8 bits
// through a map, in loops the compiler can vectorise.
AVX2_CLONES void encode_plain_row(const unsigned char *row, uint32_t width, int32_t bits, const uint8_t *map,
                                  unsigned char *out)
{
    if (bits == 16) {
        // Each value's two bytes swapped, which turns little-endian into
        // big-endian on any host; in this form compilers make it one
        // shuffle for many values.
        for (uint32_t x = 0; x < width; ++x) {
            uint16_t value;
            std::memcpy(&value, row + 2 * std::size_t(x), 2);
            value = __builtin_bswap16(value);
            std::memcpy(out + 2 * std::size_t(x), &value, 2);
        }
    } else {
        // Four lookups a turn: a loop of one ran half again as long when the
        // build happened to place it across a 64-byte line of code.
        uint32_t x = 0;
        for (; x + 4 <= width; x += 4) {
            const unsigned char *at = row + 2 * std::size_t(x);
            out[x] = map[read_u16le(at)];
            out[x + 1] = map[read_u16le(at + 2)];
            out[x + 2] = map[read_u16le(at + 4)];
            out[x + 3] = map[read_u16le(at + 6)];
        }
        for (; x < width; ++x)
            out[x] = map[read_u16le(row + 2 * std::size_t(x))];
    }
}

inline uint16_t sample_slot(const unsigned char *row, uint32_t x, const uint8_t *map)
{
    uint16_t value = read_u16le(row + 2 * std::size_t(x));
    return map ? map[value] : value;
}

} // namespace

// One row at any depth from 1 to 16: each slot's low `bits` bits, most
// significant first, packed from the top bit of each byte; the last byte is
// filled with 0 bits. 16 bits without a map and 8 bits with one give the same
// bytes by shorter loops.
void encode_row(const unsigned char *row, uint32_t width, const uint8_t *map, int32_t bits, unsigned char *out)
{
    if ((bits == 16 && !map) || (bits == 8 && map)) {
        encode_plain_row(row, width, bits, map, out);
        return;
    }
    uint32_t mask = (uint32_t(1) << bits) - 1;
    uint32_t pending = 0; // bits not yet written, in the low `pending_bits`
    int pending_bits = 0;
    for (uint32_t x = 0; x < width; ++x) {
        pending = pending << bits | (sample_slot(row, x, map) & mask);
        pending_bits += bits;
        while (pending_bits >= 8) {
            pending_bits -= 8;
            *out++ = static_cast<unsigned char>(pending >> pending_bits);
        }
    }
    if (pending_bits > 0)
        *out = static_cast<unsigned char>(pending << (8 - pending_bits));
}

namespace {

// The strips, in blocks that writers take one at a time: block k holds the
// strip bytes from k * block_size up to (k + 1) * block_size. Its rows, with
// the ends of the rows it shares with its neighbours, are encoded into the
// writer's own buffer, and its bytes written at their offset. With one
// writer the blocks go in file order, as a pipe needs them.
struct Strip_Blocks {
    const Tiff_Layout &layout;
    int32_t width;
    int32_t height;
    int32_t bits;
    const Sample_Rows &rows;
    Output_File &file;
    std::size_t capacity;
    uint32_t block_count; // the end of the blocks' numbers
    std::atomic<uint32_t> next_block;
    std::atomic<bool> failed;
    std::atomic<int> error;
};

struct Strip_Writer {
    Strip_Blocks *blocks;
    unsigned char *buffer;
    Thread thread;
};

void write_strip_blocks(void *context)
{
    auto &writer = *static_cast<Strip_Writer *>(context);
    Strip_Blocks &blocks = *writer.blocks;
    const Tiff_Layout &layout = blocks.layout;
    Output out = start_output(blocks.file, writer.buffer, blocks.capacity, false);
    while (!blocks.failed.load(std::memory_order_relaxed)) {
        uint32_t block = blocks.next_block.fetch_add(1);
        if (block >= blocks.block_count)
            return;
        uint64_t from = std::max<uint64_t>(uint64_t(block) * block_size, layout.data_start);
        uint64_t to = std::min<uint64_t>(uint64_t(block + 1) * block_size, layout.strips_end);
        uint64_t row_bytes = layout.bytes_per_row;
        auto first = uint32_t((from - layout.data_start) / row_bytes);              // holds `from`
        auto owned = uint32_t((from - layout.data_start + row_bytes - 1) / row_bytes); // starts here
        auto end = uint32_t((to - layout.data_start + row_bytes - 1) / row_bytes);
        const Row_Observer &observer = blocks.rows.observer;
        if (observer.observe && owned < end)
            observer.observe(observer.context, int32_t(owned), int32_t(end));
        move_to(out, layout.data_start + first * row_bytes);
        for (uint32_t y = first; y < end; ++y)
            encode_row(blocks.rows.rows[y], uint32_t(blocks.width), blocks.rows.map, blocks.bits,
                       reserve(out, layout.bytes_per_row));
        flush_range(out, from, to);
        if (out.failed) {
            blocks.error = out.error;
            blocks.failed = true;
        }
    }
}

// Several writers pay only where the strips are more than a few MiB, and
// then only a few: the kernel copies into a file for one writer at a time,
// so the gain is encoding one block while another is copied. A table lookup
// per sample makes encoding the larger share at 8 bits, hence more writers.
unsigned strip_writer_count(const Output_File &file, const Tiff_Layout &layout, int32_t height, int32_t bits)
{
    constexpr uint64_t parallel_above = uint64_t(8) << 20;
    if (!output_takes_offsets(file) || uint64_t(layout.bytes_per_row) * uint32_t(height) <= parallel_above)
        return 1;
    return std::min(processors_per_worker(), bits > 8 ? 2u : 4u);
}

constexpr unsigned max_strip_writers = 4;

} // namespace

int put_strips(Output_File &file, const Tiff_Layout &layout, int32_t width, int32_t height, int32_t bits,
               const Sample_Rows &rows, unsigned char *first_buffer, std::size_t capacity)
{
    // A description longer than a block puts the first strip bytes past it.
    auto first_block = uint32_t(layout.data_start / block_size);
    Strip_Blocks blocks{layout, width, height, bits, rows, file, capacity, 0, {first_block}, {false}, {0}};
    blocks.block_count = uint32_t((layout.strips_end + block_size - 1) / block_size);

    unsigned count = strip_writer_count(file, layout, height, bits);
    Work_Buffer more_buffers;
    if (count > 1)
        more_buffers = take_work_buffer((count - 1) * buffer_size(capacity));
    if (!more_buffers)
        count = 1;
    Strip_Writer writer[max_strip_writers];
    for (unsigned i = 0; i < count; ++i)
        writer[i] = Strip_Writer{&blocks, i == 0 ? first_buffer : more_buffers.get() + (i - 1) * buffer_size(capacity), {}};
    // A writer whose thread cannot start leaves its blocks to the others.
    for (unsigned i = 1; i < count; ++i)
        start_thread(writer[i].thread, write_strip_blocks, &writer[i]);
    write_strip_blocks(&writer[0]);
    for (unsigned i = 1; i < count; ++i)
        join_thread(writer[i].thread);
    return blocks.failed ? (blocks.error ? blocks.error.load() : EIO) : 0;
}
