// SPDX-License-Identifier: MIT
// The writers' bytes, pinned: each case writes a small file in-process and
// compares it with its golden file in tests/golden/, byte for byte. The
// golden files were made by these writers and read back by libtiff,
// tifffile and ImageJ; a change to the layout must be meant.
// VELTRA_WRITE_GOLDEN=1 writes them anew instead.
#include "tiff/tiff_stack.h"
#include "tiff/tiff_writer.h"

#include "kavio_fixture.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Rows of little-endian 16-bit slots, as the writers take them.
struct Rows {
    std::vector<std::vector<unsigned char>> bytes;
    std::vector<const unsigned char *> table;
    std::vector<uint8_t> map;
    Sample_Rows rows{nullptr, nullptr};
};

// A reproducible image, frame `seed` of a series: noise over a slope, as a
// camera gives, so that the coders have something to do.
Rows image(int32_t width, int32_t height, int32_t bits, uint32_t seed)
{
    Rows r;
    uint32_t state = 2463534242u + seed;
    r.bytes.resize(std::size_t(height));
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            auto value = uint16_t((uint32_t(x + 2 * y) * 37u + (state & 3u)) & 0x3FFFu);
            append_u16le(r.bytes[std::size_t(y)], value);
        }
        r.table.push_back(r.bytes[std::size_t(y)].data());
    }
    r.rows.rows = r.table.data();
    if (bits == 8) {
        r.map.resize(65536);
        for (std::size_t v = 0; v < r.map.size(); ++v)
            r.map[v] = uint8_t(v * 255 / 16383 > 255 ? 255 : v * 255 / 16383);
        r.rows.map = r.map.data();
    }
    return r;
}

const char *const text16 = "14bit ZEFT file to 16bit TIFF file";
const char *const text8 = "14bit ZEFT file to 8bit TIFF file, from     0 to 16383";

struct Single_Case {
    std::string name;
    int32_t width, height, bits;
    const char *description;
    bool resolution;
    Tiff_Compression compression;
};

// What ImageJ's block of metadata looks like to the writer: parts of bytes
// handed out as they are written.
struct Metadata {
    std::vector<unsigned char> bytes;
    std::size_t at = 0;
};

std::size_t fill_metadata(void *context, unsigned char *buffer, std::size_t room)
{
    auto &metadata = *static_cast<Metadata *>(context);
    std::size_t size = std::min(room, metadata.bytes.size() - metadata.at);
    std::memcpy(buffer, metadata.bytes.data() + metadata.at, size);
    metadata.at += size;
    return size;
}

struct Stack_Case {
    std::string name;
    int32_t width, height, bits;
    uint32_t frames;
    std::vector<uint32_t> metadata_counts; // empty: no metadata
    Tiff_Compression compression;
    uint64_t classic_limit;                // below 4 GiB: a BigTIFF, or ImageJ's layout
    bool imagej_layout;
};

std::string golden_path(const std::string &name)
{
    return std::string(VELTRA_GOLDEN_DIR) + "/" + name + ".tif";
}

// Compares the file with its golden file, or writes it anew when asked.
void expect_golden(const std::string &written, const std::string &name)
{
    std::vector<unsigned char> bytes = read_bytes(written);
    ASSERT_FALSE(bytes.empty()) << name;
    if (std::getenv("VELTRA_WRITE_GOLDEN")) {
        ASSERT_TRUE(write_file(golden_path(name), bytes));
        return;
    }
    std::vector<unsigned char> golden = read_bytes(golden_path(name));
    ASSERT_EQ(bytes.size(), golden.size()) << name;
    for (std::size_t i = 0; i < bytes.size(); ++i)
        ASSERT_EQ(int(bytes[i]), int(golden[i])) << name << " differs first at byte " << i;
    Tiff_Image read = read_with_libtiff(written);
    EXPECT_TRUE(read.opened) << name;
    // ImageJ's two tags are no field libtiff knows.
    EXPECT_EQ(replace_all(replace_all(read.problems, "TIFFReadDirectory: Unknown field with tag 50838 (0xc696) encountered\n", ""),
                          "TIFFReadDirectory: Unknown field with tag 50839 (0xc697) encountered\n", ""),
              "")
        << name;
}

class SingleGolden : public testing::TestWithParam<Single_Case> {};

TEST_P(SingleGolden, BytesAsPinned)
{
    const Single_Case &c = GetParam();
    if (c.compression.deflate && !deflate_built())
        GTEST_SKIP() << "this build has no compression";
    Scratch scratch;
    std::string path = scratch.path("out.tif");
    Rows rows = image(c.width, c.height, c.bits, 1);
    Tiff_Format format;
    format.bits = c.bits;
    format.description = c.description;
    format.has_resolution = c.resolution;
    format.resolution = Tiff_Resolution{1000000, 6500, 3};
    format.compression = c.compression;
    bool stored = write_frame_tiff(path.c_str(), c.width, c.height, rows.rows, format);
    ASSERT_TRUE(stored) << c.name;
    expect_golden(path, c.name);
}

// A compressed frame of two strips, one of several, one strip alone; the
// description in its entry and outside it; with and without a resolution.
INSTANTIATE_TEST_SUITE_P(
    Table, SingleGolden,
    testing::Values(Single_Case{"plain_16_three_strips_resolution", 70, 130, 16, text16, true, {}},
                    Single_Case{"plain_8_short_description", 9, 7, 8, "ab", false, {}},
                    Single_Case{"deflate_16_huffman_predictor_resolution", 256, 200, 16, text16, true,
                                {true, huffman_level, true}},
                    Single_Case{"deflate_8_huffman_two_strips", 256, 260, 8, text8, false, {true, huffman_level, false}},
                    Single_Case{"deflate_8_level6_one_strip", 37, 9, 8, text8, true, {true, 6, false}},
                    Single_Case{"deflate_16_level1_predictor_short_description", 40, 300, 16, "ab", false,
                                {true, 1, true}}),
    case_name<Single_Case>);

class StackGolden : public testing::TestWithParam<Stack_Case> {};

TEST_P(StackGolden, BytesAsPinned)
{
    const Stack_Case &c = GetParam();
    if (c.compression.deflate && !deflate_built())
        GTEST_SKIP() << "this build has no compression";
    Scratch scratch;
    std::string path = scratch.path("out.tif");
    Metadata metadata;
    for (uint32_t count : c.metadata_counts)
        for (uint32_t i = 0; i < count; ++i)
            metadata.bytes.push_back(uint8_t('A' + (metadata.bytes.size() % 26)));
    Stack_Tags tags;
    tags.description = "ImageJ=1.11a\nimages=" + std::to_string(c.frames) + "\nslices=" + std::to_string(c.frames) +
                       "\nunit=micron\nloop=false\nmin=0.0\nmax=16383.0\n";
    tags.resolution = Tiff_Resolution{1000000, 6500, 3};
    tags.metadata = Byte_Source{metadata.bytes.size(), fill_metadata, &metadata};
    tags.metadata_counts = c.metadata_counts;

    Tiff_Stack stack;
    stack.compression = c.compression;
    stack.classic_limit = c.classic_limit;
    stack.imagej_layout = c.imagej_layout;
    ASSERT_TRUE(plan_tiff_stack(c.width, c.height, c.bits, c.frames, tags, stack)) << c.name;
    ASSERT_TRUE(open_tiff_stack(path.c_str(), stack)) << c.name;
    std::vector<unsigned char> buffer(stack_frame_buffer_size(stack));
    for (uint32_t k = 0; k < c.frames; ++k) {
        Rows rows = image(c.width, c.height, c.bits, k);
        ASSERT_EQ(write_stack_frame(stack, k, rows.rows, buffer.data()), 0) << c.name;
    }
    ASSERT_TRUE(complete_tiff_stack(path.c_str(), stack, tags) && place_tiff_stack(path.c_str(), stack)) << c.name;
    expect_golden(path, c.name);
}

constexpr uint64_t classic = 0xFFFFFFFFu;
constexpr Tiff_Compression none{};

// Frames of one strip and of several, with and without the labels' block
// (of one part, whose count sits in its entry, and of several), compressed
// or not, and with a limit low enough for these small stacks to be stored
// as a BigTIFF, or in ImageJ's layout, as large ones are.
INSTANTIATE_TEST_SUITE_P(
    Table, StackGolden,
    testing::Values(Stack_Case{"stack_16_labels", 6, 5, 16, 3, {12, 20, 20, 20}, none, classic, false},
                    Stack_Case{"stack_8_three_strips_one_part", 16, 1100, 8, 2, {30}, none, classic, false},
                    Stack_Case{"stack_16_no_labels", 7, 3, 16, 2, {}, none, classic, false},
                    Stack_Case{"stack_deflate_16_huffman_predictor", 40, 1000, 16, 2, {12, 20, 20, 20},
                               {true, huffman_level, true}, classic, false},
                    Stack_Case{"stack_deflate_8_level9_one_strip", 30, 20, 8, 2, {}, {true, 9, false}, classic,
                               false},
                    Stack_Case{"stack_big_16_three_strips_labels", 8, 1100, 16, 2, {12, 20, 20}, none, 20000,
                               false},
                    Stack_Case{"stack_big_deflate_8_huffman", 256, 260, 8, 2, {12, 20, 20},
                               {true, huffman_level, false}, 2000, false},
                    Stack_Case{"stack_imagej_layout_16_labels", 64, 64, 16, 3, {12, 20, 20, 20}, none, 20000, true}),
    case_name<Stack_Case>);

} // namespace
