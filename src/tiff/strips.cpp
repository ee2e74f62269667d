// SPDX-License-Identifier: MIT
#include "tiff/strips.h"

#include "byte_order.h"
#include "cpu_dispatch.h"
#include "platform/thread.h"
#include "platform/work_buffer.h"
#include "tiff/block_output.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

constexpr uint32_t max_strip_bytes = 8192;
// About this many bytes of samples a compressed strip: enough for
// deflate's 32 KiB window to find its matches, few enough that a reader
// need not inflate a whole frame to see a part of it.
constexpr uint32_t compressed_strip_bytes = 65536;

} // namespace

bool plan_strips(int32_t width, int32_t height, int32_t bits, bool compressed, Strip_Layout &strips)
{
    if (width < 1 || height < 1 || bits < 1 || bits > 16 || width > 0xFFFF || height > 0xFFFF)
        return false;
    strips.bytes_per_row = (uint32_t(bits) * uint32_t(width) + 7) / 8;
    uint32_t most = compressed ? compressed_strip_bytes : max_strip_bytes;
    strips.rows_per_strip = std::max<uint32_t>(1, most / strips.bytes_per_row);
    strips.strip_count = (uint32_t(height) + strips.rows_per_strip - 1) / strips.rows_per_strip;
    return true;
}

uint32_t strip_byte_count(const Strip_Layout &strips, int32_t height, uint32_t strip)
{
    uint32_t rows = std::min(strips.rows_per_strip, uint32_t(height) - strip * strips.rows_per_strip);
    return rows * strips.bytes_per_row;
}

std::vector<uint64_t> strip_byte_counts(const Strip_Layout &strips, int32_t height)
{
    std::vector<uint64_t> counts(strips.strip_count);
    for (uint32_t s = 0; s < strips.strip_count; ++s)
        counts[s] = strip_byte_count(strips, height, s);
    return counts;
}

std::size_t strip_block_capacity(const Strip_Layout &strips, uint64_t strip_bytes)
{
    return std::size_t(std::min<uint64_t>(block_size, strip_bytes)) + 2 * strips.bytes_per_row;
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
    const Strip_Layout &layout;
    uint64_t data_start, strips_end;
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
    const Strip_Layout &layout = blocks.layout;
    const uint64_t data_start = blocks.data_start;
    Block_Output out = start_output(blocks.file, writer.buffer, blocks.capacity, false);
    while (!blocks.failed.load(std::memory_order_relaxed)) {
        uint32_t block = blocks.next_block.fetch_add(1);
        if (block >= blocks.block_count)
            return;
        uint64_t from = std::max<uint64_t>(uint64_t(block) * block_size, data_start);
        uint64_t to = std::min<uint64_t>(uint64_t(block + 1) * block_size, blocks.strips_end);
        uint64_t row_bytes = layout.bytes_per_row;
        auto first = uint32_t((from - data_start) / row_bytes);              // holds `from`
        auto owned = uint32_t((from - data_start + row_bytes - 1) / row_bytes); // starts here
        auto end = uint32_t((to - data_start + row_bytes - 1) / row_bytes);
        const Row_Observer &observer = blocks.rows.observer;
        if (observer.observe && owned < end)
            observer.observe(observer.context, int32_t(owned), int32_t(end));
        move_to(out, data_start + first * row_bytes);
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
unsigned strip_writer_count(const Output_File &file, const Strip_Layout &layout, int32_t height, int32_t bits)
{
    constexpr uint64_t parallel_above = uint64_t(8) << 20;
    if (!output_takes_offsets(file) || uint64_t(layout.bytes_per_row) * uint32_t(height) <= parallel_above)
        return 1;
    return std::min(processors_per_worker(), bits > 8 ? 2u : 4u);
}

constexpr unsigned max_strip_writers = 4;

} // namespace

int put_strips(Output_File &file, const Strip_Layout &layout, uint64_t data_start, int32_t width, int32_t height,
               int32_t bits, const Sample_Rows &rows, unsigned char *first_buffer, std::size_t capacity)
{
    // A description longer than a block puts the first strip bytes past it.
    auto first_block = uint32_t(data_start / block_size);
    uint64_t strips_end = data_start + uint64_t(layout.bytes_per_row) * uint32_t(height);
    Strip_Blocks blocks{layout, data_start, strips_end, width, height, bits, rows, file, capacity, 0, {first_block}, {false}, {0}};
    blocks.block_count = uint32_t((strips_end + block_size - 1) / block_size);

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
