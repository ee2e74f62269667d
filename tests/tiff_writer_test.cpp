// SPDX-License-Identifier: MIT
#include "tiff/tiff_stack.h"
#include "tiff/tiff_writer.h"

#include "kavio_fixture.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <sys/stat.h>

namespace {

// Sample slots laid out as the writer takes them: rows of little-endian
// 16-bit values.
struct Test_Rows {
    // Each row's samples, two bytes per slot with the low byte first, whatever depth the file will
    // have.
    std::vector<std::vector<unsigned char>> bytes;
    // Points into `bytes`, as `rows` points into this table. Moving the struct keeps the pointers
    // good because the vectors hand over their buffers; a copy would still point into the
    // original.
    std::vector<const unsigned char *> table;
    Sample_Rows rows{nullptr, nullptr};
};

// Calls `slot(x, y)` for each sample and builds the two levels the writer reads: a buffer per row
// and a table of row pointers. The map stays null unless a test sets it.
Test_Rows make_rows(int32_t width, int32_t height, const std::function<uint16_t(int32_t, int32_t)> &slot)
{
    Test_Rows t;
    t.bytes.resize(std::size_t(height));
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x)
            append_u16le(t.bytes[std::size_t(y)], slot(x, y));
        // Taken once the row is complete, since appending to it can move its buffer.
        t.table.push_back(t.bytes[std::size_t(y)].data());
    }
    // Set after the last push_back, which could have moved the table.
    t.rows.rows = t.table.data();
    return t;
}

// The height follows from the slot count: 6 slots at width 3 make 2 rows. Slots left over after
// the last full row are ignored. The lambda may hold `slots` by reference because make_rows has
// finished with it before returning.
Test_Rows rows_of(int32_t width, const std::vector<uint16_t> &slots)
{
    int32_t height = int32_t(slots.size()) / width;
    return make_rows(width, height, [&](int32_t x, int32_t y) { return slots[std::size_t(y * width + x)]; });
}

// A pattern that depends on nothing but the coordinates, so a test can work out the expected
// sample again while reading back instead of keeping the image. The sum wraps at 16 bits: x = 2, y
// = 0 gives 81006, stored as 15470. Tests at lower depths mask the result down to their own bits.
uint16_t scrambled(int32_t x, int32_t y)
{
    return static_cast<uint16_t>((uint32_t(x) * 40503u + uint32_t(y) * 9973u) ^ (uint32_t(x) >> 3));
}

// Writes, and checks that nothing is left open, whatever the outcome.
bool write_quietly(const std::string &path, int32_t width, int32_t height, int32_t bits, const Sample_Rows &rows,
                   const char *description, std::string *err = nullptr)
{
    testing::internal::CaptureStderr();
    // Counted after the capture has begun and again before it ends, because GoogleTest's capture
    // holds a descriptor of its own; a count outside that span would differ for that reason alone.
    std::size_t fds_before = open_descriptors();
    bool stored = write_tiff(path.c_str(), width, height, bits, rows, description);
    EXPECT_EQ(open_descriptors(), fds_before) << path;
    // Ends the capture on success and on failure alike; GoogleTest allows one stderr capture at a
    // time, so the next call depends on it.
    std::string text = testing::internal::GetCapturedStderr();
    if (err)
        *err = text;
    return stored;
}

// Appends the parts in order, which lets the expected files below be written one directory entry
// per string.
void append_hex(std::vector<unsigned char> &bytes, std::initializer_list<const char *> parts)
{
    for (const char *part : parts) {
        std::vector<unsigned char> more = hex_bytes(part);
        bytes.insert(bytes.end(), more.begin(), more.end());
    }
}

const char *const text16 = "14bit ZEFT file to 16bit TIFF file";
// Longer than the writer's output block (1 MiB), with an even L.
const std::string long_text(std::size_t(2) << 20 | 1, 'd');
const char *const text8 = "14bit ZEFT file to 8bit TIFF file, from     0 to 16383";

// The whole file for the smallest layout: the header up to 8, the text with its NUL and a pad byte
// up to 44, 12 bytes of samples up to 56 (0x38), then the directory. Twelve entries take 2 + 144 +
// 4 bytes, which ends the file at 206.
TEST(TiffGolden, SixteenBitsOneStrip)
{
    Scratch scratch;
    std::string path = scratch.path("out.tif");
    Test_Rows t = rows_of(3, {0x0123, 0x0456, 0x3FFF, 0x0000, 0x1000, 0x2ABC});
    ASSERT_TRUE(write_quietly(path, 3, 2, 16, t.rows, text16));

    std::vector<unsigned char> expected = hex_bytes("4D 4D 00 2A 00 00 00 38");
    expected.insert(expected.end(), text16, text16 + 34);
    // The first two zeros are the text's NUL and the pad to an even offset. The samples follow
    // with their high byte first, the reverse of the slots. Rows per strip is 0x0555 = 1365, which
    // is 8192 / 6 bytes per row, although the image has just 2 rows.
    append_hex(expected, {"00 00", "01 23 04 56 3F FF", "00 00 10 00 2A BC", "00 0C",
                          "01 00 00 03 00 00 00 01 00 03 00 00", "01 01 00 03 00 00 00 01 00 02 00 00",
                          "01 02 00 03 00 00 00 01 00 10 00 00", "01 03 00 03 00 00 00 01 00 01 00 00",
                          "01 06 00 03 00 00 00 01 00 01 00 00", "01 0A 00 03 00 00 00 01 00 01 00 00",
                          "01 0E 00 02 00 00 00 23 00 00 00 08", "01 11 00 04 00 00 00 01 00 00 00 2C",
                          "01 15 00 03 00 00 00 01 00 01 00 00", "01 16 00 03 00 00 00 01 05 55 00 00",
                          "01 17 00 04 00 00 00 01 00 00 00 0C", "01 1C 00 03 00 00 00 01 00 01 00 00", "00 00 00 00"});
    ASSERT_EQ(expected.size(), 206u);
    EXPECT_EQ(read_bytes(path), expected);
}

// With several strips, the offsets and byte counts no longer fit in their entries and go in two
// arrays ahead of the directory. Rows of 3001 bytes go two to a strip, so 5 rows make strips of
// 6002, 6002 and 3001 bytes.
TEST(TiffGolden, EightBitsThreeStrips)
{
    Scratch scratch;
    std::string path = scratch.path("out.tif");
    // Slots above 255 show that only their low byte is stored.
    Test_Rows t = make_rows(3001, 5, [](int32_t x, int32_t y) { return uint16_t(0x0100 * (x % 3) + (x * 7 + y) % 256); });
    ASSERT_TRUE(write_quietly(path, 3001, 5, 8, t.rows, text8));

    std::vector<unsigned char> expected = hex_bytes("4D 4D 00 2A 00 00 3A F6");
    expected.insert(expected.end(), text8, text8 + 54);
    // The text's NUL ends at 63, and a pad byte brings the first strip to 64 (0x40).
    expected.push_back(0);
    expected.push_back(0);
    for (int32_t y = 0; y < 5; ++y)
        for (int32_t x = 0; x < 3001; ++x)
            expected.push_back(static_cast<unsigned char>((x * 7 + y) % 256));
    // The samples end at the odd offset 15069, so a zero byte comes first. The offsets array then
    // starts at 0x3ADE, the counts at 0x3AEA and the directory at 0x3AF6; the entries for tags
    // 0x0111 and 0x0117 point to the two arrays.
    append_hex(expected, {"00", "00 00 00 40 00 00 17 B2 00 00 2F 24", "00 00 17 72 00 00 17 72 00 00 0B B9", "00 0C",
                          "01 00 00 03 00 00 00 01 0B B9 00 00", "01 01 00 03 00 00 00 01 00 05 00 00",
                          "01 02 00 03 00 00 00 01 00 08 00 00", "01 03 00 03 00 00 00 01 00 01 00 00",
                          "01 06 00 03 00 00 00 01 00 01 00 00", "01 0A 00 03 00 00 00 01 00 01 00 00",
                          "01 0E 00 02 00 00 00 37 00 00 00 08", "01 11 00 04 00 00 00 03 00 00 3A DE",
                          "01 15 00 03 00 00 00 01 00 01 00 00", "01 16 00 03 00 00 00 01 00 02 00 00",
                          "01 17 00 04 00 00 00 03 00 00 3A EA", "01 1C 00 03 00 00 00 01 00 01 00 00", "00 00 00 00"});
    ASSERT_EQ(expected.size(), 15244u);
    EXPECT_EQ(read_bytes(path), expected);
}

// Three 12-bit samples are 36 bits, so a row takes 5 bytes with four zero bits at its end. Without
// a description the strip starts right after the 8-byte header, and the two rows fill bytes 8 to
// 17.
TEST(TiffGolden, TwelveBitRowsArePackedAndStartOnANewByte)
{
    Scratch scratch;
    std::string path = scratch.path("out.tif");
    // 0xF801: bits above the 12 are dropped, and the next row's high bits
    // must not leak into the zero bits that fill this row's last byte.
    Test_Rows t = rows_of(3, {0xABC, 0x123, 0xFFF, 0xF801, 0x800, 0x7FF});
    ASSERT_TRUE(write_quietly(path, 3, 2, 12, t.rows, nullptr));
    std::vector<unsigned char> file = read_bytes(path);
    ASSERT_GE(file.size(), 18u);
    EXPECT_EQ(std::vector<unsigned char>(file.begin() + 8, file.begin() + 18),
              hex_bytes("AB C1 23 FF F0 80 18 00 7F F0"));
}

// One image and the layout expected of it, worked out by hand so that the test does not borrow the
// writer's own arithmetic.
struct Layout_Case {
    const char *name;
    int32_t width, height, bits;
    const char *description;
    // The value of the tag, which may exceed the height: one row of 3 bytes still gives 8192 / 3 =
    // 2730.
    uint32_t rows_per_strip, strip_count;
    // The data starts at 8 when there is no description or it fits in its entry (up to 3
    // characters and the NUL). Otherwise it starts after the text and NUL, rounded up to even:
    // "abcd" ends at 13, so the data starts at 14.
    uint64_t data_start, last_strip_bytes;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Layout_Case. Failures then show the case's name instead of the bytes of the struct.
void PrintTo(const Layout_Case &c, std::ostream *os)
{
    *os << c.name;
}

class TiffLayout : public testing::TestWithParam<Layout_Case> {};

// The layout as libtiff reads it, the pad bytes as our own bytes show them.
TEST_P(TiffLayout, StripsAndOffsetsAsExpected)
{
    const Layout_Case &c = GetParam();
    Scratch scratch;
    std::string path = scratch.path("out.tif");
    Test_Rows t = make_rows(c.width, c.height, scrambled);
    ASSERT_TRUE(write_quietly(path, c.width, c.height, c.bits, t.rows, c.description));

    Tiff_Image image = read_with_libtiff(path);
    ASSERT_TRUE(image.opened) << image.problems;
    EXPECT_EQ(image.problems, "");
    EXPECT_EQ(image.rows_per_strip, c.rows_per_strip);
    // Fatal on a mismatch, because the loop below indexes the strips by the expected count.
    ASSERT_EQ(image.strip_offsets.size(), c.strip_count);
    // Rows are rounded up to whole bytes: 9 samples of 1 bit take 2 bytes, and 641 of 12 bits take
    // 962.
    uint64_t bytes_per_row = (uint64_t(c.bits) * uint64_t(c.width) + 7) / 8;
    uint64_t offset = c.data_start;
    for (uint32_t s = 0; s < c.strip_count; ++s) {
        // Strips lie back to back and are full except perhaps the last, so after the loop `offset`
        // is the end of the sample data.
        uint64_t expected = s + 1 < c.strip_count ? c.rows_per_strip * bytes_per_row : c.last_strip_bytes;
        EXPECT_EQ(image.strip_offsets[s], offset) << "strip " << s;
        EXPECT_EQ(image.strip_byte_counts[s], expected) << "strip " << s;
        offset += expected;
    }
    EXPECT_EQ(image.has_description, c.description != nullptr);
    // A null description cannot be compared as a string; an empty one can, and it still has its
    // entry.
    if (c.description) {
        EXPECT_EQ(image.description, c.description);
    }

    std::vector<unsigned char> file = read_bytes(path);
    // Bytes 4 to 7 of the header hold the directory's offset, high byte first.
    uint32_t directory = uint32_t(file[4]) << 24 | uint32_t(file[5]) << 16 | uint32_t(file[6]) << 8 | file[7];
    // Four bytes of offset and four of byte count per strip. A single strip has both values in the
    // entries themselves, so there are no arrays.
    uint64_t arrays = c.strip_count > 1 ? 8 * uint64_t(c.strip_count) : 0;
    // The data end is rounded up to even before the arrays. Three strips of 4097 bytes end at
    // 12299, the arrays start at 12300, and 24 bytes later the directory starts at 12324.
    EXPECT_EQ(directory, offset + (offset & 1) + arrays);
    if (offset & 1) {
        EXPECT_EQ(file[offset], 0);
    }
    uint64_t entries = c.description ? 12 : 11;
    // A two-byte entry count, 12 bytes per entry and the four-byte link to a next directory: 150
    // bytes with a description, 138 without. Nothing may follow.
    EXPECT_EQ(file.size(), directory + 2 + 12 * entries + 4);
    EXPECT_EQ(file[directory + 1], entries);
}

// The cases sit on both sides of each limit. A strip holds as many whole rows as fit in 8192
// bytes, but at least one: rows of 4096 bytes go two to a strip, rows of 4097 bytes one. The last
// strip takes the remainder, so 10000 one-byte rows leave 10000 - 8192 = 1808 bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, TiffLayout,
    testing::Values(Layout_Case{"RowOf8192Bytes", 8192, 3, 8, nullptr, 1, 3, 8, 8192},
                    Layout_Case{"RowOf8193Bytes", 8193, 2, 8, nullptr, 1, 2, 8, 8193},
                    Layout_Case{"RowOf4096Bytes", 2048, 5, 16, nullptr, 2, 3, 8, 4096},
                    Layout_Case{"RowOf4097Bytes", 4097, 3, 8, nullptr, 1, 3, 8, 4097},
                    Layout_Case{"SixteenBitWidth4096", 4096, 2, 16, text16, 1, 2, 44, 8192},
                    Layout_Case{"OneByteRowsLastStripShort", 1, 10000, 8, text8, 8192, 2, 64, 1808},
                    Layout_Case{"OneStripOddEnd", 3, 1, 8, nullptr, 2730, 1, 8, 3},
                    Layout_Case{"OneStripEvenEnd", 3, 2, 8, nullptr, 2730, 1, 8, 6},
                    Layout_Case{"SeveralStripsOddEnd", 4097, 3, 8, "ab", 1, 3, 8, 4097},
                    Layout_Case{"EmptyDescription", 5, 5, 8, "", 1638, 1, 8, 25},
                    Layout_Case{"ThreeCharacterDescription", 5, 5, 8, "abc", 1638, 1, 8, 25},
                    Layout_Case{"FourCharacterDescription", 5, 5, 8, "abcd", 1638, 1, 14, 25},
                    Layout_Case{"OneBitRowsOfAByteAndABit", 9, 20000, 1, nullptr, 4096, 5, 8, 3616 * 2},
                    Layout_Case{"TwelveBitsOddWidth", 641, 30, 12, text16, 8, 4, 44, 6 * 962},
                    // Past 16 MiB: every byte of the offsets and counts is used.
                    Layout_Case{"LargerThan16MiB", 4096, 2100, 16, text16, 1, 2100, 44, 8192},
                    Layout_Case{"WidestRow", 65535, 2, 16, nullptr, 1, 2, 8, 131070},
                    Layout_Case{"TallestImage", 1, 65535, 8, nullptr, 8192, 8, 8, 65535 - 7 * 8192},
                    Layout_Case{"DescriptionLongerThanABlock", 3, 2, 16, long_text.c_str(), 1365, 1, 8 + long_text.size() + 1, 12}),
    case_name<Layout_Case>);

TEST(TiffLayoutShortDescription, IsKeptInTheEntry)
{
    Scratch scratch;
    Test_Rows t = rows_of(2, {1, 2});
    for (const char *text : {"", "abc"}) {
        std::string path = scratch.path("out.tif");
        ASSERT_TRUE(write_quietly(path, 2, 1, 8, t.rows, text));
        std::vector<unsigned char> file = read_bytes(path);
        // The strip follows the header at once; the entry holds the text.
        EXPECT_EQ(file[8], 1);
        // The strip's 2 bytes end at 10, where the directory starts. Its two-byte count and the
        // six entries with lower tags come before the description, at 84.
        std::size_t entry = 10 + 2 + 12 * 6;
        std::vector<unsigned char> expected = hex_bytes("01 0E 00 02 00 00 00");
        // The count includes the NUL: 1 for the empty text and 4 for "abc", the longest that fits
        // in the field.
        expected.push_back(static_cast<unsigned char>(std::strlen(text) + 1));
        // Zeroed first, so that both the NUL and the unused bytes after a short text are expected
        // to be zero.
        unsigned char field[4] = {};
        std::memcpy(field, text, std::strlen(text));
        expected.insert(expected.end(), field, field + 4);
        EXPECT_EQ(std::vector<unsigned char>(file.begin() + long(entry), file.begin() + long(entry) + 12), expected);
    }
}

class TiffDepth : public testing::TestWithParam<int32_t> {};

TEST_P(TiffDepth, LibtiffReadsEverySampleBack)
{
    int32_t bits = GetParam();
    Scratch scratch;
    std::string path = scratch.path("out.tif");
    // The last size spans blocks of the file at every depth but the lowest,
    // with rows that cross their ends, and is written by several writers at
    // the highest depths.
    for (auto [width, height] : {std::pair{37, 23}, std::pair{1, 3}, std::pair{1000, 70}, std::pair{3001, 1500}}) {
        Test_Rows t = make_rows(width, height, scrambled);
        ASSERT_TRUE(write_quietly(path, width, height, bits, t.rows, "depth"));
        Tiff_Image image = read_with_libtiff(path);
        ASSERT_TRUE(image.opened) << image.problems;
        EXPECT_EQ(image.problems, "");
        EXPECT_TRUE(image.big_endian);
        EXPECT_EQ(image.width, uint32_t(width));
        EXPECT_EQ(image.height, uint32_t(height));
        EXPECT_EQ(image.bits, bits);
        // One-bit images are tagged as white for zero, deeper ones as black for zero.
        EXPECT_EQ(image.photometric, bits == 1 ? 0 : 1);
        EXPECT_EQ(image.compression, 1);
        EXPECT_EQ(image.samples_per_pixel, 1);
        EXPECT_EQ(image.planar, 1);
        EXPECT_EQ(image.fill_order, 1);
        EXPECT_EQ(image.description, "depth");
        ASSERT_EQ(image.samples.size(), std::size_t(width) * std::size_t(height));
        // The writer keeps a slot's low bits, so the expected value is masked the same way. The
        // 32-bit type leaves room for the shift by 16 at the highest depth.
        uint32_t mask = (uint32_t(1) << bits) - 1;
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x)
                ASSERT_EQ(image.samples[std::size_t(y * width + x)], scrambled(x, y) & mask)
                    << width << "x" << height << " at " << x << "," << y;
    }
}

// The end of Range is exclusive, so this runs depths 1 to 16.
INSTANTIATE_TEST_SUITE_P(EveryDepth, TiffDepth, testing::Range(1, 17));

// Every strip layout fits its tag's type: a compressed strip of about 64
// KiB of one-byte rows is 65536 rows, which a SHORT cannot hold.
TEST(TiffStripLayout, EveryWidthDepthAndCompressionReadsBack)
{
    Scratch scratch;
    std::string path = scratch.path("out.tif");
    for (Tiff_Compression compression : {Tiff_Compression{}, Tiff_Compression{true, huffman_level, false},
                                         Tiff_Compression{true, 1, true}}) {
        // Passes over the compressed settings one by one instead of skipping the test, so the
        // uncompressed layouts are still checked in a build without deflate.
        if (compression.deflate && !deflate_built())
            continue;
        for (int32_t bits : {8, 16}) {
            for (int32_t width : {1, 2, 3, 255}) {
                const int32_t height = 300;
                Test_Rows t = make_rows(width, height, scrambled);
                Tiff_Format format;
                format.bits = bits;
                format.description = "layout";
                format.compression = compression;
                testing::internal::CaptureStderr();
                ASSERT_TRUE(write_frame_tiff(path.c_str(), width, height, t.rows, format));
                testing::internal::GetCapturedStderr();
                Tiff_Image image = read_with_libtiff(path);
                std::string name = std::to_string(width) + " wide, " + std::to_string(bits) + " bits, compression " +
                                   std::to_string(compression.deflate ? compression.level : -1);
                ASSERT_TRUE(image.opened) << name << ": " << image.problems;
                EXPECT_EQ(image.problems, "") << name;
                // 65536 cut down to 16 bits would read back as 0.
                EXPECT_GT(image.rows_per_strip, 0u) << name;
                ASSERT_EQ(image.samples.size(), std::size_t(width) * height) << name;
                uint32_t mask = (uint32_t(1) << bits) - 1;
                for (int32_t i = 0; i < width * height; ++i)
                    ASSERT_EQ(image.samples[std::size_t(i)], scrambled(i % width, i / width) & mask) << name;
            }
        }
    }
    // A stack's pages have the same layout.
    if (!deflate_built())
        return;
    Test_Rows t = make_rows(1, 300, scrambled);
    Stack_Tags tags;
    tags.description = "ImageJ=1.11a\nimages=2\n";
    Tiff_Stack stack;
    // The settings go in before plan_tiff_stack. The frame buffer is sized from the planned stack,
    // and the file is completed and placed after both frames are written.
    stack.compression = Tiff_Compression{true, huffman_level, false};
    ASSERT_TRUE(plan_tiff_stack(1, 300, 8, 2, tags, stack));
    ASSERT_TRUE(open_tiff_stack(path.c_str(), stack));
    std::vector<unsigned char> buffer(stack_frame_buffer_size(stack));
    for (uint32_t k = 0; k < 2; ++k)
        ASSERT_EQ(write_stack_frame(stack, k, t.rows, buffer.data()), 0);
    ASSERT_TRUE(complete_tiff_stack(path.c_str(), stack, tags) && place_tiff_stack(path.c_str(), stack));
    Tiff_Image image = read_with_libtiff(path);
    ASSERT_TRUE(image.opened) << image.problems;
    EXPECT_EQ(image.problems, "");
    // 64 KiB of one-byte rows, a nominal figure well above the 300 rows of a page.
    EXPECT_EQ(image.rows_per_strip, 65536u);
}

TEST(TiffMap, SlotsComeFromTheMap)
{
    Scratch scratch;
    std::string path = scratch.path("out.tif");
    // One entry for each value a 16-bit slot can have, so no slot can index past the end.
    std::vector<uint8_t> map(65536);
    for (std::size_t v = 0; v < map.size(); ++v)
        map[v] = uint8_t(v / 3);
    Test_Rows t = rows_of(4, {0, 3, 300, 65535});
    t.rows.map = map.data();
    ASSERT_TRUE(write_quietly(path, 4, 1, 16, t.rows, nullptr));
    // The map's bytes are widened to 16-bit samples: 300 gives 100, and 65535 gives 21845, which
    // the byte-sized entry had already cut to 85.
    EXPECT_EQ(read_with_libtiff(path).samples, (std::vector<uint16_t>{0, 1, 100, 21845 % 256}));
}

struct Refusal_Case {
    const char *name;
    int32_t width, height, bits;
};

void PrintTo(const Refusal_Case &c, std::ostream *os)
{
    *os << c.name;
}

class TiffRefusal : public testing::TestWithParam<Refusal_Case> {};

// The rows are always 2 x 2, whatever size is claimed, so the refusal has to come before the
// samples are read. It also has to come before the output is opened for writing, or the existing
// file would lose its contents.
TEST_P(TiffRefusal, NothingIsCreatedAndAnExistingFileIsKept)
{
    const Refusal_Case &c = GetParam();
    Scratch scratch;
    Test_Rows t = make_rows(2, 2, scrambled);
    std::string fresh = scratch.path("fresh.tif"), existing = scratch.path("existing.tif");
    ASSERT_TRUE(write_file(existing, {'o', 'l', 'd'}));
    for (const std::string &path : {fresh, existing}) {
        std::string err;
        EXPECT_FALSE(write_quietly(path, c.width, c.height, c.bits, t.rows, "x", &err));
        EXPECT_EQ(err, path + " : file not stored.\n");
    }
    EXPECT_FALSE(file_exists(fresh));
    EXPECT_EQ(read_text(existing), "old");
}

// The limits are met from the outside here; TiffLayout writes a width and a height of 65535, and
// TiffDepth a depth of 16, with success.
INSTANTIATE_TEST_SUITE_P(Table, TiffRefusal,
                         testing::Values(Refusal_Case{"ZeroWidth", 0, 2, 8}, Refusal_Case{"NegativeWidth", -3, 2, 8},
                                         Refusal_Case{"ZeroHeight", 2, 0, 16}, Refusal_Case{"NegativeHeight", 2, -1, 16},
                                         Refusal_Case{"ZeroBits", 2, 2, 0}, Refusal_Case{"NegativeBits", 2, 2, -8},
                                         Refusal_Case{"SeventeenBits", 2, 2, 17},
                                         Refusal_Case{"WidthBeyondShort", 65536, 2, 8},
                                         Refusal_Case{"HeightBeyondShort", 2, 65536, 8},
                                         // 65535 x 65535 at 16 bits is 8 GiB: past 32-bit offsets.
                                         Refusal_Case{"FileOf4GiB", 65535, 65535, 16}),
                         case_name<Refusal_Case>);

// The parent folders do not exist and the writer is not expected to create them; the failure to
// open gives the same message as a refused size.
TEST(TiffFailure, MissingDirectory)
{
    Scratch scratch;
    std::string path = scratch.path("no/such/dir.tif");
    Test_Rows t = make_rows(2, 2, scrambled);
    std::string err;
    EXPECT_FALSE(write_quietly(path, 2, 2, 8, t.rows, "x", &err));
    EXPECT_EQ(err, path + " : file not stored.\n");
}

TEST(TiffFailure, DirectoryAsOutput)
{
    Scratch scratch;
    std::string path = scratch.path("dir");
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    Test_Rows t = make_rows(2, 2, scrambled);
    std::string err;
    EXPECT_FALSE(write_quietly(path, 2, 2, 8, t.rows, "x", &err));
    EXPECT_EQ(err, path + " : file not stored.\n");
    struct stat status;
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    // The folder is empty, so a clean-up that removed the output path by name could delete it; it
    // must still be there after the failure.
    EXPECT_TRUE(S_ISDIR(status.st_mode));
}

} // namespace
