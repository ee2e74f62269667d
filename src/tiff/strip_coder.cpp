// SPDX-License-Identifier: MIT
#include "tiff/strip_coder.h"

#include "platform/thread.h"
#include "tiff/predictor.h"
#include "coders/strict_inflate.h"
#include "coders/zlib_coder.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>

namespace {

// Strips compressed side by side only in frames larger than this.
constexpr uint64_t helpers_above = uint64_t(4) << 20;
// Also the length of the thread array in compress_image_strips. The calling thread takes one share
// itself, so at most 15 helpers are started.
constexpr unsigned max_helpers = 16;

// The size of a full strip, which bounds every strip; the last one may hold fewer rows.
std::size_t strip_bytes(const Strip_Layout &strips)
{
    return std::size_t(strips.rows_per_strip) * strips.bytes_per_row;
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

// Shared by all the threads of one image without a lock: next hands each strip to one thread,
// which alone writes that strip's part of data and its entry in sizes. It refers to the caller's
// objects, so the threads must be joined before they go.
struct Strip_Work {
    int32_t width, height, bits;
    const Sample_Rows &rows;
    const Tiff_Compression &compression;
    const Strip_Layout &strips;
    std::size_t room; // for each strip's compressed bytes
    unsigned char *data;
    std::vector<uint64_t> &sizes;
    std::atomic<uint32_t> next{0};
    std::atomic<bool> failed{false};
};

// Strips taken in turn, with coder.
void compress_strips_with(Strip_Work &work, const Zlib_Coder &coder)
{
    const Strip_Layout &strips = work.strips;
    std::unique_ptr<unsigned char[]> plain(new (std::nothrow) unsigned char[strip_bytes(strips)]);
    // One thread without its buffer fails the whole image: the others finish the strip they have
    // and stop.
    if (!plain)
        work.failed = true;
    while (!work.failed) {
        uint32_t strip = work.next.fetch_add(1);
        // Each thread draws one number past the end before it stops, so next may finish above
        // strip_count.
        if (strip >= strips.strip_count)
            break;
        int32_t first = int32_t(strip * strips.rows_per_strip);
        // The last strip stops at the image's end: with 16 rows a strip and 40 rows, strip 2 has
        // rows 32 to 39.
        int32_t end = std::min(work.height, first + int32_t(strips.rows_per_strip));
        // Called before the rows are read, and from several threads at once in a large image, so
        // strips may be announced out of order.
        if (work.rows.observer.observe)
            work.rows.observer.observe(work.rows.observer.context, first, end);
        std::size_t filled = encode_strip(work.rows, work.width, work.bits, work.compression.predictor,
                                          strips.bytes_per_row, first, end, plain.get());
        // Each strip gets a slot of its own, room bytes wide, because its compressed size is not
        // known until it is made.
        unsigned char *packed = work.data + std::size_t(strip) * work.room;
        std::size_t size = zlib_stream(coder, plain.get(), filled, packed, work.room);
        work.sizes[strip] = size;
        if (size == 0)
            work.failed = true;
    }
}

// A helper's strips, with a coder of its own.
void compress_strips(void *context)
{
    auto &work = *static_cast<Strip_Work *>(context);
    Zlib_Coder coder;
    // With failed set, compress_strips_with never enters its loop, so a coder that did not open is
    // not used.
    if (!open_zlib_coder(work.compression.level, coder))
        work.failed = true;
    compress_strips_with(work, coder);
}

} // namespace

std::size_t compressed_strip_room(const Strip_Layout &strips, const Tiff_Compression &compression)
{
    return std::size_t(most_compressed_bytes({strip_bytes(strips)}, compression));
}

uint64_t most_compressed_bytes(const std::vector<uint64_t> &sizes, const Tiff_Compression &compression)
{
    uint64_t most = 0;
    // Each strip is a stream of its own, so the bounds are added strip by strip and not taken once
    // for the total.
    for (uint64_t size : sizes)
        most += zlib_room(compression.level, std::size_t(size));
    return most;
}

bool compress_image_strips(int32_t width, int32_t height, int32_t bits, const Sample_Rows &rows,
                           const Tiff_Compression &compression, const Strip_Layout &strips, std::size_t room,
                           unsigned char *data, std::vector<uint64_t> &sizes, const Zlib_Coder *coder)
{
    if (!deflate_built())
        return false;
    // Sized before any thread starts, since the threads write its entries side by side.
    sizes.assign(strips.strip_count, 0);
    Strip_Work work{width, height, bits, rows, compression, strips, room, data, sizes};
    uint64_t samples = uint64_t(strips.bytes_per_row) * uint32_t(height);
    // At 16 bits, 2000 by 2000 samples are 8,000,000 bytes, above the 4 MiB limit, so 8 processors
    // give 7 helpers; 1000 by 1000 are made by the calling thread alone.
    unsigned helpers = samples > helpers_above ? std::min(processors_per_worker(), max_helpers) - 1 : 0;
    helpers = std::min<unsigned>(helpers, strips.strip_count - 1);
    Thread threads[max_helpers];
    // A helper that does not start costs only time, as strips are drawn from the shared counter
    // and not dealt out beforehand.
    for (unsigned i = 0; i < helpers; ++i)
        start_thread(threads[i], compress_strips, &work);
    // A coder of another level would make strips that do not match the stated compression, so the
    // calling thread then opens one like a helper.
    if (coder && coder->level == compression.level)
        compress_strips_with(work, *coder);
    else
        compress_strips(&work);
    // Only after this are sizes and failed final, and work may leave the stack.
    for (unsigned i = 0; i < helpers; ++i)
        join_thread(threads[i]);
    if (work.failed)
        return false;
    // Back to back: each strip moves down to where the ones before it end.
    uint64_t at = 0;
    // No size exceeds room, so a strip never moves up or over one still to be moved. Old and new
    // place may overlap, hence memmove: with room 100 and sizes 60 and 70, strip 1 goes from 100
    // to 60.
    for (uint32_t i = 0; i < strips.strip_count; at += sizes[i++])
        std::memmove(data + at, data + std::size_t(i) * room, sizes[i]);
    return true;
}

Inflated inflate_strips(const Input_File &file, uint64_t data_start, const Strip_Layout &strips, int32_t width,
                        int32_t height, int32_t bits, const Tiff_Compression &compression,
                        const std::vector<uint64_t> &sizes, const Sample_Rows *samples)
{
    Zlib_Inflater *inflater = new_zlib_inflater();
    std::vector<unsigned char> plain(strip_bytes(strips)), expected(samples ? plain.size() : 0), packed;
    uint64_t at = data_start;
    // Without an inflater the loop does not run and the answer is damaged.
    bool whole = inflater != nullptr, same = true;
    // Stops at the first damaged strip but not at differing samples, so damage further on is still
    // found and takes precedence in the result.
    for (std::size_t i = 0; whole && i < sizes.size(); at += sizes[i++]) {
        packed.resize(std::size_t(sizes[i]));
        int32_t first = int32_t(i * strips.rows_per_strip);
        int32_t end = std::min(height, first + int32_t(strips.rows_per_strip));
        // The exact size this strip must inflate to, smaller for a short last strip.
        std::size_t size = std::size_t(end - first) * strips.bytes_per_row;
        whole = read_input_at(file, packed.data(), packed.size(), at) == packed.size() &&
                zlib_inflate(inflater, packed.data(), packed.size(), plain.data(), size);
        // The samples are encoded as for compression and compared with the inflated bytes, so the
        // predictor is never undone; after one difference no more are encoded.
        same = same && (!samples || (encode_strip(*samples, width, bits, compression.predictor, strips.bytes_per_row,
                                                  first, end, expected.data()) == size &&
                                     std::memcmp(plain.data(), expected.data(), size) == 0));
    }
    free_zlib_inflater(inflater);
    return !whole ? Inflated::damaged : same ? Inflated::whole : Inflated::other_samples;
}
