// SPDX-License-Identifier: MIT
// The compressed file, laid out as tiff/image_file.h shows. Only the
// strips' sizes are unknown before they are compressed: they are compressed
// side by side into memory first, then written in order.
#include "tiff/compressed_tiff.h"

#include "byte_order.h"
#include "platform/output_file.h"
#include "platform/work_buffer.h"
#include "coders/deflate_library.h"
#include "tiff/block_output.h"
#include "tiff/image_file.h"
#include "tiff/strip_coder.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

bool write_compressed_tiff(const char *path, int32_t width, int32_t height, const Sample_Rows &rows,
                           const Tiff_Format &format, Store_Check check)
{
    Image_File file;
    if (!plan_image_file(width, height, format, file))
        return not_stored(path, "file not stored.");
    if (!deflate_built())
        return not_stored(path, "file not stored: this build has no compression.");
    const Strip_Layout &strips = file.strips;
    std::size_t room = compressed_strip_room(strips, format.compression);
    std::unique_ptr<unsigned char[]> data(new (std::nothrow) unsigned char[room * strips.strip_count]);
    Work_Buffer block = take_work_buffer(buffer_size(block_size));
    std::vector<uint64_t> sizes;
    if (room == 0 || !data || !block ||
        !compress_image_strips(width, height, format.bits, rows, format.compression, strips, room, data.get(), sizes))
        return not_stored(path, "TIFF work memory allocation error.");
    if (!place_image_strips(file, sizes))
        return not_stored(path, "file not stored.");

    Output_File output;
    if (!open_output_file(path, output))
        return not_stored(path, "file not stored.", errno);
    Block_Output out = start_output(output, block.get(), block_size, false);
    put_image_head(out, file);
    put_bytes(out, data.get(), file.strips_end - file.data_start);
    put_image_tail(out, file);
    return store_output(out, output, path, check);
}

namespace {

// The strips' sizes as the file's arrays (or, for one strip, its
// directory) give them; false where they lie outside the file.
bool read_strip_sizes(const Input_File &input, const Image_File &file, uint64_t directory_at,
                      std::vector<uint64_t> &sizes)
{
    uint64_t count = file.strips.strip_count, size = input.stamp.size;
    sizes.assign(std::size_t(count), 0);
    if (count == 1) {
        // StripByteCounts' own field, where the directory planned puts it.
        const Tiff_Directory &directory = file.directory;
        for (std::size_t i = 0; i < directory.size(); ++i) {
            unsigned char field[4];
            if (directory[i].tag == tag_strip_byte_counts &&
                read_input_at(input, field, 4, field_offset(directory_at, i, false)) == 4)
                sizes[0] = read_u32be(field);
        }
        return true;
    }
    // The arrays lie right before the directory.
    if (directory_at < file.data_start + 8 * count)
        return false;
    std::vector<unsigned char> counts(std::size_t(4 * count));
    if (read_input_at(input, counts.data(), counts.size(), directory_at - 4 * count) != counts.size())
        return false;
    for (std::size_t i = 0; i < count; ++i)
        sizes[i] = read_u32be(counts.data() + 4 * i);
    return directory_at <= size;
}

} // namespace

Tiff_Check check_compressed_tiff(const Input_File &input, int32_t width, int32_t height, const Tiff_Format &format,
                                 const Sample_Rows *samples, bool inflated)
{
    Image_File file;
    if (!plan_image_file(width, height, format, file))
        return Tiff_Check::refused;
    // The head as this run would write it, with the file's own directory
    // offset, which only the strips' sizes decide.
    uint64_t size = input.stamp.size;
    std::vector<unsigned char> head(std::size_t(file.data_start));
    if (size < head.size() || read_input_at(input, head.data(), head.size(), 0) != head.size())
        return Tiff_Check::other_short_head;
    uint64_t directory_at = read_u32be(head.data() + 4);
    file.directory_at = directory_at;
    std::vector<unsigned char> expected(buffer_size(std::size_t(file.data_start)));
    Output_File none;
    Block_Output out = gather_output(none, expected.data(), head.size());
    put_image_head(out, file);
    if (std::memcmp(out.block, head.data(), head.size()) != 0)
        return Tiff_Check::other_head;
    // Laid out again with the strips' sizes the file gives: then its
    // arrays, its directory and its size must be exactly that layout's.
    std::vector<uint64_t> sizes;
    if (directory_at >= file.data_start && directory_at + directory_size(file.directory, false) > size)
        return Tiff_Check::cut_short;
    if (directory_at < file.data_start || directory_at + directory_size(file.directory, false) != size ||
        !read_strip_sizes(input, file, directory_at, sizes) || !place_image_strips(file, sizes) ||
        file.directory_at != directory_at || file.file_size != size)
        return Tiff_Check::damaged;
    std::vector<unsigned char> tail(buffer_size(std::size_t(size - file.strips_end)));
    Block_Output back = gather_output(none, tail.data(), std::size_t(size - file.strips_end));
    move_to(back, file.strips_end);
    put_image_tail(back, file);
    if (!read_equals(input, back.block, back.used, file.strips_end))
        return Tiff_Check::damaged;
    if (!inflated)
        return Tiff_Check::complete;
    switch (inflate_strips(input, file.data_start, file.strips, width, height, format.bits, format.compression, sizes,
                           samples)) {
    case Inflated::whole:
        return Tiff_Check::complete;
    case Inflated::other_samples:
        return Tiff_Check::other_samples;
    case Inflated::damaged:
        break;
    }
    return Tiff_Check::damaged;
}
