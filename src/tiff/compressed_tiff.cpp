// SPDX-License-Identifier: MIT
// The compressed file, in the order it is written; every number big-endian:
//
//   offset        content
//   0             "MM", 42, offset of the directory (4 bytes)
//   8             the description, the resolution's RATIONALs and the
//                 Software text, each where it does not fit its field
//                 (texts padded to an even length)
//   data_start    the compressed strips back to back; a 00 byte when they
//                 end on an odd offset
//   arrays_at     with several strips: their offsets, then their byte
//                 counts, 4 bytes each
//   directory     entry count, the entries, 00000000
//
// Only the strips' sizes are unknown before they are compressed: they are
// compressed side by side into memory first, then written in order.
#include "tiff/tiff_writer.h"

#include "byte_order.h"
#include "cpu_dispatch.h"
#include "messages.h"
#include "platform/output_file.h"
#include "platform/thread.h"
#include "platform/work_buffer.h"
#include "tiff/huffman_deflate.h"
#include "tiff/tiff_parts.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#if defined(VELTRA_DEFLATE)
#include <libdeflate.h>
#endif

namespace {

// About this many bytes of samples a strip: enough for deflate's 32 KiB
// window to find its matches, few enough that a reader need not inflate a
// whole frame to see a part of it.
constexpr uint32_t compressed_strip_bytes = 65536;

// Where everything of the file lies but the strips.
struct Compressed_Layout {
    Tiff_Layout strips; // bytes_per_row, rows_per_strip, strip_count; data_start
    std::string software;
    uint64_t software_at = 0;
    uint16_t entry_count = 0;
};

uint64_t padded(uint64_t size)
{
    return size + (size & 1);
}

bool plan_compressed(int32_t width, int32_t height, int32_t bits, const char *description,
                     const Tiff_Resolution *resolution, const Tiff_Compression &compression, Compressed_Layout &layout)
{
    if ((bits != 8 && bits != 16) || !plan_layout(width, height, bits, description, resolution, layout.strips))
        return false;
    Tiff_Layout &strips = layout.strips;
    plan_compressed_strips(strips, height);
    layout.software = compression_software_text(compression);
    layout.software_at = strips.data_start; // behind the description and the resolution
    strips.data_start = layout.software_at + padded(layout.software.size() + 1);
    layout.entry_count = uint16_t(strips.entry_count + 1 + (compression.predictor ? 1 : 0));
    return true;
}

void put_compressed_head(Output &out, const Compressed_Layout &layout, const char *description,
                         const Tiff_Resolution *resolution, uint64_t directory_at)
{
    put_file_head(out, layout.strips, description, resolution, directory_at);
    unsigned char zeros[1] = {};
    put_bytes(out, reinterpret_cast<const unsigned char *>(layout.software.c_str()), layout.software.size() + 1);
    put_bytes(out, zeros, (layout.software.size() + 1) & 1);
}

// The directory, the strips' arrays (or the one strip) where they are.
void put_compressed_directory(Output &out, const Compressed_Layout &layout, int32_t width, int32_t height,
                              int32_t bits, const char *description, const Tiff_Resolution *resolution,
                              const Tiff_Compression &compression, uint64_t arrays_at, uint64_t first_size)
{
    const Tiff_Layout &strips = layout.strips;
    bool one_strip = strips.strip_count == 1;
    write_u16be(reserve(out, 2), layout.entry_count);
    put_image_entries(out, false, width, height, bits, 8);
    if (description)
        put_bytes_entry(out, false, 270, ascii, reinterpret_cast<const unsigned char *>(description),
                        strips.description_size, 8);
    put_strip_entries(out, false, strips, one_strip ? strips.data_start : arrays_at,
                      one_strip ? first_size : arrays_at + 4 * uint64_t(strips.strip_count), resolution,
                      strips.resolution_at);
    put_bytes_entry(out, false, 305, ascii, reinterpret_cast<const unsigned char *>(layout.software.c_str()),
                    layout.software.size() + 1, layout.software_at);
    if (compression.predictor)
        put_number_entry(out, false, short_type, 317, 1, 2);
    put_u32(out, 0);
}

#if defined(VELTRA_DEFLATE)

// Strips compressed side by side only in frames larger than this.
constexpr uint64_t helpers_above = uint64_t(4) << 20;
constexpr unsigned max_helpers = 16;

// One row as the strips hold it after the horizontal predictor: each
// sample less the one before it in its row, modulo 2^bits. 16 bits as they
// are, the common case, are read and differenced in one pass the compiler
// can vectorise: as two passes they took a fifth more of the processors'
// time with the fastest coder.
AVX2_CLONES void encode_difference_row(const unsigned char *row, uint32_t width, const uint8_t *map, int32_t bits,
                                       unsigned char *out)
{
    if (bits == 16 && !map) {
        write_u16be(out, read_u16le(row));
        for (uint32_t x = 1; x < width; ++x)
            write_u16be(out + 2 * std::size_t(x),
                        uint16_t(read_u16le(row + 2 * std::size_t(x)) - read_u16le(row + 2 * std::size_t(x) - 2)));
        return;
    }
    encode_row(row, width, map, bits, out);
    if (bits == 8) {
        for (uint32_t x = width; x-- > 1;)
            out[x] = uint8_t(out[x] - out[x - 1]);
        return;
    }
    for (uint32_t x = width; x-- > 1;)
        write_u16be(out + 2 * x, uint16_t(read_u16be(out + 2 * x) - read_u16be(out + 2 * x - 2)));
}

// The strip's rows first..end as deflate takes them, into out; their size.
std::size_t encode_strip(const Sample_Rows &rows, int32_t width, int32_t bits, bool predictor,
                         uint32_t bytes_per_row, int32_t first, int32_t end, unsigned char *out)
{
    unsigned char *row = out;
    for (int32_t y = first; y < end; ++y, row += bytes_per_row) {
        if (predictor)
            encode_difference_row(rows.rows[y], uint32_t(width), rows.map, bits, row);
        else
            encode_row(rows.rows[y], uint32_t(width), rows.map, bits, row);
    }
    return std::size_t(row - out);
}

struct Strip_Work {
    int32_t width, height, bits;
    const Sample_Rows &rows;
    const Tiff_Compression &compression;
    const Tiff_Layout &layout;
    std::size_t room; // for each strip's compressed bytes
    unsigned char *data;
    uint64_t *sizes;
    std::atomic<uint32_t> next{0};
    std::atomic<bool> failed{false};
};

void compress_strips(void *context)
{
    auto &work = *static_cast<Strip_Work *>(context);
    const Tiff_Layout &layout = work.layout;
    bool huffman = work.compression.level == huffman_level;
    libdeflate_compressor *compressor = huffman ? nullptr : libdeflate_alloc_compressor(work.compression.level);
    std::size_t plain_size = std::size_t(layout.rows_per_strip) * layout.bytes_per_row;
    std::unique_ptr<unsigned char[]> plain(new (std::nothrow) unsigned char[plain_size]);
    if ((!compressor && !huffman) || !plain)
        work.failed = true;
    while (!work.failed) {
        uint32_t strip = work.next.fetch_add(1);
        if (strip >= layout.strip_count)
            break;
        int32_t first = int32_t(strip * layout.rows_per_strip);
        int32_t end = std::min(work.height, first + int32_t(layout.rows_per_strip));
        if (work.rows.observer.observe)
            work.rows.observer.observe(work.rows.observer.context, first, end);
        std::size_t filled = encode_strip(work.rows, work.width, work.bits, work.compression.predictor,
                                          layout.bytes_per_row, first, end, plain.get());
        unsigned char *packed = work.data + std::size_t(strip) * work.room;
        std::size_t size = huffman ? huffman_zlib_compress(plain.get(), filled, packed, work.room)
                                   : libdeflate_zlib_compress(compressor, plain.get(), filled, packed, work.room);
        work.sizes[strip] = size;
        if (size == 0)
            work.failed = true;
    }
    if (compressor)
        libdeflate_free_compressor(compressor);
}

#endif

// Whether every strip, read from data_start on, inflates to exactly its
// rows' bytes, its checksum right (a damaged strip is found so), and, given
// samples, to those samples' bytes.
Compressed_Check inflate_strips(const Input_File &file, const Tiff_Layout &strips, int32_t width, int32_t height,
                                int32_t bits, const Tiff_Compression &compression, const std::vector<uint32_t> &sizes,
                                const Sample_Rows *samples)
{
#if defined(VELTRA_DEFLATE)
    libdeflate_decompressor *decompressor = libdeflate_alloc_decompressor();
    std::size_t plain_size = std::size_t(strips.rows_per_strip) * strips.bytes_per_row;
    std::vector<unsigned char> plain(plain_size), expected(samples ? plain_size : 0), packed;
    uint64_t at = strips.data_start;
    bool whole = decompressor != nullptr, same = true;
    for (std::size_t i = 0; whole && i < sizes.size(); at += sizes[i++]) {
        packed.resize(sizes[i]);
        int32_t first = int32_t(i * strips.rows_per_strip);
        int32_t end = std::min(height, first + int32_t(strips.rows_per_strip));
        std::size_t size = std::size_t(end - first) * strips.bytes_per_row, got = 0;
        whole = read_input_at(file, packed.data(), packed.size(), at) == packed.size() &&
                libdeflate_zlib_decompress(decompressor, packed.data(), packed.size(), plain.data(), size, &got) ==
                    LIBDEFLATE_SUCCESS &&
                got == size;
        same = same && (!samples || (encode_strip(*samples, width, bits, compression.predictor, strips.bytes_per_row,
                                                  first, end, expected.data()) == size &&
                                     std::memcmp(plain.data(), expected.data(), size) == 0));
    }
    if (decompressor)
        libdeflate_free_decompressor(decompressor);
    return !whole ? Compressed_Check::damaged : same ? Compressed_Check::complete : Compressed_Check::other_samples;
#else
    (void)file;
    (void)strips;
    (void)width;
    (void)height;
    (void)bits;
    (void)compression;
    (void)sizes;
    (void)samples;
    return Compressed_Check::damaged;
#endif
}

} // namespace

void plan_compressed_strips(Tiff_Layout &layout, int32_t height)
{
    layout.rows_per_strip = std::max<uint32_t>(1, compressed_strip_bytes / layout.bytes_per_row);
    layout.strip_count = (uint32_t(height) + layout.rows_per_strip - 1) / layout.rows_per_strip;
}

std::string compression_software_text(const Tiff_Compression &compression)
{
    std::string level = compression.level == huffman_level ? "huffman" : "level " + std::to_string(compression.level);
    return "veltra deflate " + level + (compression.predictor ? ", horizontal predictor" : ", no predictor");
}

std::size_t compressed_strip_room(const Tiff_Layout &layout, const Tiff_Compression &compression)
{
    std::size_t room = 0;
#if defined(VELTRA_DEFLATE)
    if (compression.level == huffman_level)
        room = huffman_zlib_bound(std::size_t(layout.rows_per_strip) * layout.bytes_per_row);
    else if (libdeflate_compressor *compressor = libdeflate_alloc_compressor(compression.level)) {
        room = libdeflate_zlib_compress_bound(compressor, std::size_t(layout.rows_per_strip) * layout.bytes_per_row);
        libdeflate_free_compressor(compressor);
    }
#else
    (void)layout;
    (void)compression;
#endif
    return room;
}

bool compress_image_strips(int32_t width, int32_t height, int32_t bits, const Sample_Rows &rows,
                           const Tiff_Compression &compression, const Tiff_Layout &layout, std::size_t room,
                           unsigned char *data, uint64_t *sizes)
{
#if defined(VELTRA_DEFLATE)
    Strip_Work work{width, height, bits, rows, compression, layout, room, data, sizes};
    uint64_t samples = uint64_t(layout.bytes_per_row) * uint32_t(height);
    unsigned helpers = samples > helpers_above ? std::min(processors_per_worker(), max_helpers) - 1 : 0;
    helpers = std::min<unsigned>(helpers, layout.strip_count - 1);
    Thread threads[max_helpers];
    for (unsigned i = 0; i < helpers; ++i)
        start_thread(threads[i], compress_strips, &work);
    compress_strips(&work);
    for (unsigned i = 0; i < helpers; ++i)
        join_thread(threads[i]);
    if (work.failed)
        return false;
    // Back to back: each strip moves down to where the ones before it end.
    uint64_t at = 0;
    for (uint32_t i = 0; i < layout.strip_count; at += sizes[i++])
        std::memmove(data + at, data + std::size_t(i) * room, sizes[i]);
    return true;
#else
    (void)width;
    (void)height;
    (void)bits;
    (void)rows;
    (void)compression;
    (void)layout;
    (void)room;
    (void)data;
    (void)sizes;
    return false;
#endif
}

bool deflate_available()
{
#if defined(VELTRA_DEFLATE)
    return true;
#else
    return false;
#endif
}

bool write_compressed_tiff(const char *path, int32_t width, int32_t height, int32_t bits, const Sample_Rows &rows,
                           const char *description, const Tiff_Resolution *resolution,
                           const Tiff_Compression &compression, Store_Check check)
{
    Compressed_Layout layout;
    if (!plan_compressed(width, height, bits, description, resolution, compression, layout))
        return not_stored(path, "file not stored.");
#if defined(VELTRA_DEFLATE)
    const Tiff_Layout &strips = layout.strips;
    std::size_t room = compressed_strip_room(strips, compression);
    std::unique_ptr<unsigned char[]> data(new (std::nothrow) unsigned char[room * strips.strip_count]);
    std::unique_ptr<uint64_t[]> sizes(new (std::nothrow) uint64_t[strips.strip_count]);
    Work_Buffer block = take_work_buffer(buffer_size(block_size));
    if (room == 0 || !data || !sizes || !block ||
        !compress_image_strips(width, height, bits, rows, compression, strips, room, data.get(), sizes.get()))
        return not_stored(path, "TIFF work memory allocation error.");
    uint64_t strips_end = strips.data_start;
    for (uint32_t i = 0; i < strips.strip_count; ++i)
        strips_end += sizes[i];
    uint64_t arrays_at = padded(strips_end);
    uint64_t directory_at = arrays_at + (strips.strip_count > 1 ? 8 * uint64_t(strips.strip_count) : 0);
    if (directory_at + 2 + 12 * uint64_t(layout.entry_count) + 4 > 0xFFFFFFFFu)
        return not_stored(path, "file not stored.");

    Output_File file;
    if (!open_output_file(path, file))
        return not_stored(path, "file not stored.", errno);
    Output out = start_output(file, block.get(), block_size, false);
    put_compressed_head(out, layout, description, resolution, directory_at);
    put_bytes(out, data.get(), strips_end - strips.data_start);
    unsigned char zeros[1] = {};
    put_bytes(out, zeros, arrays_at - strips_end);
    if (strips.strip_count > 1) {
        uint64_t at = strips.data_start;
        for (uint32_t i = 0; i < strips.strip_count; at += sizes[i++])
            put_u32(out, uint32_t(at));
        for (uint32_t i = 0; i < strips.strip_count; ++i)
            put_u32(out, uint32_t(sizes[i]));
    }
    put_compressed_directory(out, layout, width, height, bits, description, resolution, compression, arrays_at,
                             sizes[0]);
    return store_output(out, file, path, check);
#else
    (void)rows;
    (void)check;
    return not_stored(path, "file not stored: this build has no compression.");
#endif
}

Compressed_Check check_compressed_tiff(const Input_File &file, int32_t width, int32_t height, int32_t bits,
                                       const char *description, const Tiff_Resolution *resolution,
                                       const Tiff_Compression &compression, const Sample_Rows *samples)
{
    Compressed_Layout layout;
    if (!plan_compressed(width, height, bits, description, resolution, compression, layout))
        return Compressed_Check::other_head;
    constexpr Compressed_Check damaged = Compressed_Check::damaged;
    const Tiff_Layout &strips = layout.strips;
    uint64_t size = file.stamp.size, count = strips.strip_count;
    // The head as this run would write it, with the file's own directory
    // offset, which only the strips' sizes decide.
    std::vector<unsigned char> head(std::size_t(strips.data_start));
    if (size < head.size() || read_input_at(file, head.data(), head.size(), 0) != head.size())
        return Compressed_Check::other_head;
    uint64_t directory_at = read_u32be(head.data() + 4);
    uint64_t directory_size = 2 + 12 * uint64_t(layout.entry_count) + 4;
    std::vector<unsigned char> expected(buffer_size(std::max<std::size_t>(head.size(), std::size_t(directory_size))));
    Output_File none;
    Output out = start_output(none, expected.data(), expected.size() - 2 * page_size, true);
    put_compressed_head(out, layout, description, resolution, directory_at);
    if (out.used != head.size() || std::memcmp(out.block, head.data(), head.size()) != 0)
        return Compressed_Check::other_head;
    if (directory_at + directory_size != size || directory_at < strips.data_start)
        return damaged;
    // The strips back to back from data_start, the arrays behind them, the
    // directory behind those.
    std::vector<unsigned char> directory(static_cast<std::size_t>(directory_size));
    if (read_input_at(file, directory.data(), directory.size(), directory_at) != directory.size())
        return damaged;
    uint64_t arrays_at = directory_at - (count > 1 ? 8 * count : 0);
    std::vector<uint32_t> sizes(static_cast<std::size_t>(count));
    uint64_t at = strips.data_start;
    if (count > 1) {
        std::vector<unsigned char> arrays(std::size_t(8 * count));
        if (arrays_at < strips.data_start ||
            read_input_at(file, arrays.data(), arrays.size(), arrays_at) != arrays.size())
            return damaged;
        for (std::size_t i = 0; i < count; ++i) {
            if (read_u32be(arrays.data() + 4 * i) != at)
                return damaged;
            sizes[i] = read_u32be(arrays.data() + 4 * (count + i));
            at += sizes[i];
        }
    } else {
        // One strip: its size is StripByteCounts' own value.
        for (uint16_t entry = 0; entry < layout.entry_count; ++entry) {
            const unsigned char *field = directory.data() + 2 + 12 * std::size_t(entry);
            if (read_u16be(field) == 279)
                sizes[0] = read_u32be(field + 8);
        }
        at += sizes[0];
    }
    if (padded(at) != arrays_at)
        return damaged;
    move_to(out, directory_at);
    out.used = 0;
    put_compressed_directory(out, layout, width, height, bits, description, resolution, compression, arrays_at,
                             sizes[0]);
    if (out.used != directory.size() || std::memcmp(out.block, directory.data(), directory.size()) != 0)
        return damaged;
    return inflate_strips(file, strips, width, height, bits, compression, sizes, samples);
}
