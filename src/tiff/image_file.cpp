// SPDX-License-Identifier: MIT
#include "tiff/image_file.h"

#include <cstring>

namespace {

// Where the values outside their fields lie: before the strips, and
// behind them.
constexpr std::initializer_list<Tag> head_values = {tag_image_description, tag_x_resolution, tag_y_resolution,
                                                    tag_software};
// These hold the strips' offsets and sizes, which for a compressed image are known only once its
// strips are made, so they go behind the strips.
constexpr std::initializer_list<Tag> tail_values = {tag_strip_offsets, tag_strip_byte_counts};

} // namespace

// Level 6 without the predictor reads "veltra deflate level 6, no predictor". The text lies before
// the strips, so a change in its length can also move data_start.
std::string compression_software_text(const Tiff_Compression &compression)
{
    std::string level = compression.level == huffman_level ? "huffman" : "level " + std::to_string(compression.level);
    return "veltra deflate " + level + (compression.predictor ? ", horizontal predictor" : ", no predictor");
}

void add_image_entries(Tiff_Directory &directory, bool big, int32_t width, int32_t height, int32_t bits,
                       const Strip_Layout &strips, const Tiff_Resolution *resolution,
                       const Tiff_Compression &compression)
{
    // Zeros hold the place of one offset and one byte count per strip, so that set_strip_entries
    // later changes values and not the number of them.
    std::vector<uint64_t> per_strip(strips.strip_count, 0);
    add_entry(directory, number_entry(tag_image_width, short_type, uint32_t(width)));
    add_entry(directory, number_entry(tag_image_length, short_type, uint32_t(height)));
    add_entry(directory, number_entry(tag_bits_per_sample, short_type, uint32_t(bits)));
    add_entry(directory, number_entry(tag_compression, short_type, compression.deflate ? 8 : 1));
    // In TIFF 0 means that zero is white and 1 that zero is black, so only one-bit images show
    // their 0 samples as white.
    add_entry(directory, number_entry(tag_photometric, short_type, bits == 1 ? 0 : 1));
    add_entry(directory, number_entry(tag_fill_order, short_type, 1));
    add_entry(directory, numbers_entry(tag_strip_offsets, offset_type(big), per_strip));
    add_entry(directory, number_entry(tag_samples_per_pixel, short_type, 1));
    // A SHORT where the count fits one, as every file had before; the
    // compressed strips of one-byte rows are 65536 rows.
    Field_Type rows_type = strips.rows_per_strip > 0xFFFF ? long_type : short_type;
    add_entry(directory, number_entry(tag_rows_per_strip, rows_type, strips.rows_per_strip));
    add_entry(directory, numbers_entry(tag_strip_byte_counts, offset_type(big), per_strip));
    add_entry(directory, number_entry(tag_planar_configuration, short_type, 1));
    if (resolution) {
        add_entry(directory, rational_entry(tag_x_resolution, resolution->numerator, resolution->denominator));
        add_entry(directory, rational_entry(tag_y_resolution, resolution->numerator, resolution->denominator));
        add_entry(directory, number_entry(tag_resolution_unit, short_type, resolution->unit));
    }
    if (compression.deflate) {
        add_entry(directory, text_entry(tag_software, compression_software_text(compression)));
        // Without this entry readers take TIFF's default, no predictor, so it must be there
        // exactly when the strips were differenced.
        if (compression.predictor)
            add_entry(directory, number_entry(tag_predictor, short_type, 2));
    }
}

// Both entries must already be in the directory, since what find_entry returns is used unchecked:
// add_image_entries comes first.
void set_strip_entries(Tiff_Directory &directory, const std::vector<uint64_t> &offsets,
                       const std::vector<uint64_t> &byte_counts)
{
    set_numbers(*find_entry(directory, tag_strip_offsets), offsets);
    set_numbers(*find_entry(directory, tag_strip_byte_counts), byte_counts);
}

bool plan_image_file(int32_t width, int32_t height, const Tiff_Format &format, Image_File &file)
{
    bool compressed = format.compression.deflate;
    // The depth is tested before plan_strips, which itself writes nothing when it refuses, so a
    // false return leaves file as it was.
    if ((compressed && format.bits != 8 && format.bits != 16) ||
        !plan_strips(width, height, format.bits, compressed, file.strips))
        return false;
    file.width = width;
    file.height = height;
    // Emptied so that an Image_File planned before can be planned again without keeping its old
    // entries.
    file.directory.clear();
    add_image_entries(file.directory, false, width, height, format.bits, file.strips,
                      format.has_resolution ? &format.resolution : nullptr, format.compression);
    if (format.description)
        add_entry(file.directory, text_entry(tag_image_description, format.description));
    // No strip size enters into this, so data_start is final here and compressed strips can be
    // made before their place in the file is settled.
    file.data_start = place_values(file.directory, head_values, tiff_header_size(false), false);
    return true;
}

// Needs a file planned by plan_image_file and one size per strip, in order. With data_start 200
// and sizes 101 and 50, the offsets are 200 and 301, strips_end is 351, arrays_at is 352 after the
// pad byte, and the two arrays take 16 bytes, which puts the directory at 368.
bool place_image_strips(Image_File &file, const std::vector<uint64_t> &sizes)
{
    std::vector<uint64_t> offsets(sizes.size());
    uint64_t at = file.data_start;
    for (std::size_t i = 0; i < sizes.size(); at += sizes[i++])
        offsets[i] = at;
    file.strips_end = at;
    file.arrays_at = at + (at & 1);
    set_strip_entries(file.directory, offsets, sizes);
    file.directory_at = place_values(file.directory, tail_values, file.arrays_at, false);
    file.file_size = file.directory_at + directory_size(file.directory, false);
    // Offsets in this form of TIFF have 32 bits. The test comes last, so after a false return file
    // already holds positions that cannot be written.
    return file.file_size <= 0xFFFFFFFFu;
}

// The header names directory_at, which place_image_strips sets, so every strip's size must be
// known before the first byte is put.
void put_image_head(Block_Output &out, const Image_File &file)
{
    put_tiff_header(out, false, file.directory_at);
    put_values(out, file.directory, head_values, false);
}

// Expects the output to stand at strips_end, as the pad, none or one byte, is counted from there.
void put_image_tail(Block_Output &out, const Image_File &file)
{
    put_zeros(out, file.arrays_at - file.strips_end);
    put_values(out, file.directory, tail_values, false);
    put_directory(out, file.directory, false, 0);
}

bool read_equals(const Input_File &input, const unsigned char *expected, std::size_t size, uint64_t offset)
{
    std::vector<unsigned char> found(size);
    // A file that ends too soon gives a short read and so counts as different, not as an error of
    // its own.
    return read_input_at(input, found.data(), size, offset) == size && std::memcmp(found.data(), expected, size) == 0;
}
