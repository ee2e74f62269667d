// SPDX-License-Identifier: MIT
// The uncompressed file, laid out as tiff/image_file.h shows. The whole
// layout follows from the size, the depth, the description and the
// resolution, so every part can be written at its offset: a regular file by
// several writers at once.
#include "tiff/tiff_writer.h"

#include "platform/output_file.h"
#include "platform/work_buffer.h"
#include "tiff/block_output.h"
#include "tiff/compressed_tiff.h"
#include "tiff/image_file.h"
#include "tiff/strips.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

namespace {

bool plan_plain_file(int32_t width, int32_t height, const Tiff_Format &format, Image_File &file)
{
    return plan_image_file(width, height, format, file) &&
           place_image_strips(file, strip_byte_counts(file.strips, height));
}

bool write_plain_tiff(const char *path, const Sample_Rows &rows, const Tiff_Format &format, const Image_File &file,
                      Store_Check check)
{
    // A block and the parts of the two rows it shares with its neighbours;
    // the head or the tail of the file.
    std::size_t capacity = strip_block_capacity(file.strips, file.file_size);
    Work_Buffer block = take_work_buffer(buffer_size(capacity));
    if (!block)
        return not_stored(path, "TIFF work memory allocation error.");

    Output_File output;
    if (!open_output_file(path, output))
        return not_stored(path, "file not stored.", errno);
    bool reserved = reserve_output_file(output, file.file_size);
    Block_Output out = start_output(output, block.get(), capacity, !reserved);
    out.error = reserved ? 0 : errno;
    put_image_head(out, file);
    flush(out);
    if (!out.failed) {
        out.error = put_strips(output, file.strips, file.data_start, file.width, file.height, format.bits, rows,
                               block.get(), capacity);
        out.failed = out.error != 0;
        move_to(out, file.strips_end);
    }
    put_image_tail(out, file);
    return store_output(out, output, path, check);
}

// Whether the strips, back to back from data_start, hold exactly the
// samples write_frame_tiff stores for rows: read back and compared block by
// block.
bool strips_hold(const Input_File &input, const Image_File &file, int32_t bits, const Sample_Rows &rows)
{
    std::size_t row_bytes = file.strips.bytes_per_row;
    std::size_t rows_per_block = std::max<std::size_t>(1, block_size / row_bytes);
    std::vector<unsigned char> expected(rows_per_block * row_bytes);
    uint64_t offset = file.data_start;
    for (int32_t y = 0; y < file.height;) {
        std::size_t count = std::min<std::size_t>(rows_per_block, std::size_t(file.height - y));
        for (std::size_t i = 0; i < count; ++i)
            encode_row(rows.rows[std::size_t(y) + i], uint32_t(file.width), rows.map, bits,
                       expected.data() + i * row_bytes);
        if (!read_equals(input, expected.data(), count * row_bytes, offset))
            return false;
        offset += count * row_bytes;
        y += int32_t(count);
    }
    return true;
}

Tiff_Check check_plain_tiff(const Input_File &input, const Image_File &file, int32_t bits, const Sample_Rows *samples)
{
    // Room for either part at once, so that nothing is ever flushed.
    auto room = std::size_t(std::max<uint64_t>(file.data_start, file.file_size - file.strips_end));
    std::vector<unsigned char> buffer(buffer_size(room));
    Output_File none;
    Block_Output out = gather_output(none, buffer.data(), room);
    put_image_head(out, file);
    uint64_t size = input.stamp.size;
    if (!read_equals(input, out.block, out.used, 0))
        return size < out.used ? Tiff_Check::other_short_head : Tiff_Check::other_head;
    move_to(out, file.strips_end);
    out.used = 0;
    put_image_tail(out, file);
    if (size != file.file_size || !read_equals(input, out.block, out.used, file.strips_end))
        return size < file.file_size ? Tiff_Check::cut_short : Tiff_Check::differs;
    return !samples || strips_hold(input, file, bits, *samples) ? Tiff_Check::complete : Tiff_Check::other_samples;
}

} // namespace

bool write_frame_tiff(const char *path, int32_t width, int32_t height, const Sample_Rows &rows,
                      const Tiff_Format &format, Store_Check check)
{
    // The directory's lists are all made before the output is opened.
    try {
        if (format.compression.deflate)
            return write_compressed_tiff(path, width, height, rows, format, check);
        Image_File file;
        if (!plan_plain_file(width, height, format, file))
            return not_stored(path, "file not stored.");
        return write_plain_tiff(path, rows, format, file, check);
    } catch (const std::bad_alloc &) {
        return not_stored(path, "TIFF work memory allocation error.");
    }
}

bool write_tiff(const char *path, int32_t width, int32_t height, int32_t bits, const Sample_Rows &rows,
                const char *description, Store_Check check, const Tiff_Resolution *resolution)
{
    Tiff_Format format;
    format.bits = bits;
    format.description = description;
    format.has_resolution = resolution != nullptr;
    if (resolution)
        format.resolution = *resolution;
    return write_frame_tiff(path, width, height, rows, format, check);
}

Tiff_Check check_frame_tiff(const Input_File &input, int32_t width, int32_t height, const Tiff_Format &format,
                            const Sample_Rows *samples, bool inflated)
{
    if (format.compression.deflate)
        return check_compressed_tiff(input, width, height, format, samples, inflated || samples);
    Image_File file;
    if (!plan_plain_file(width, height, format, file))
        return Tiff_Check::refused;
    return check_plain_tiff(input, file, format.bits, samples);
}
