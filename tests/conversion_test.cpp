// SPDX-License-Identifier: MIT
#include "convert/conversion.h"

#include "kavio_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace {

// The window's ends are signed while the intensity is unsigned, so p can lie beyond any end that
// from and to can express.
struct Sample_Case {
    int16_t from, to;
    uint16_t p, sample;
};

class EightBitSample : public testing::TestWithParam<Sample_Case> {};

// The sample is (p - from) * 255 / (to - from), cut towards zero and held to 0..255. For
// 100..16383 and p 8241 that is 8141 * 255 / 16283 = 127.49, so 127.
TEST_P(EightBitSample, TruncatesAndClips)
{
    const Sample_Case &c = GetParam();
    EXPECT_EQ(eight_bit_sample(c.p, c.from, c.to), c.sample) << c.from << ".." << c.to << " p " << c.p;
}

// Windows may run backwards: 100..50 with p 75 gives -25 * 255 / -50 = 127.5, so 127. Equal ends
// give 0 for every p. As int16_t, 40000 wraps to -25536, which turns 0..40000 into a falling
// window and makes p 40000 come out as 0.
INSTANTIATE_TEST_SUITE_P(
    Table, EightBitSample,
    testing::Values(Sample_Case{100, 16383, 100, 0}, Sample_Case{100, 16383, 16383, 255},
                    Sample_Case{100, 16383, 8241, 127}, Sample_Case{100, 16383, 99, 0}, Sample_Case{0, 1000, 999, 254},
                    Sample_Case{0, 1000, 1000, 255}, Sample_Case{0, 1000, 65535, 255}, Sample_Case{0, 1000, 4, 1},
                    Sample_Case{0, 16383, 64, 0}, Sample_Case{0, 16383, 65, 1}, Sample_Case{0, 16383, 16384, 255},
                    Sample_Case{0, 16383, 291, 4}, Sample_Case{0, 16383, 1110, 17}, Sample_Case{0, 16383, 4096, 63},
                    Sample_Case{0, 16383, 10940, 170}, Sample_Case{100, 50, 150, 0}, Sample_Case{100, 50, 100, 0},
                    Sample_Case{100, 50, 75, 127}, Sample_Case{100, 50, 0, 255}, Sample_Case{500, 500, 0, 0},
                    Sample_Case{500, 500, 500, 0}, Sample_Case{500, 500, 65535, 0},
                    // A `to` taken from a highest intensity of 40000.
                    Sample_Case{0, -25536, 40000, 0}, Sample_Case{32000, -25536, 0, 141}));

// Against the exact integer quotient, for every intensity and many windows.
TEST(EightBitSampleExhaustive, EqualsTheIntegerQuotient)
{
    // The fixed seed repeats the same windows on each run, so a failure can be reproduced.
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> end(-32768, 32767);
    for (int window = 0; window < 300; ++window) {
        // The remainder keeps from within 0..32767, even for -32768, whose absolute value would
        // not fit int16_t. Window 0 is always the full 14-bit range.
        auto from = static_cast<int16_t>(window == 0 ? 0 : std::abs(end(random)) % 32768);
        auto to = static_cast<int16_t>(window == 0 ? 16383 : end(random));
        for (int32_t p = 0; p < 65536; ++p) {
            // Equal ends are handled first, since the division would otherwise be by zero.
            int64_t q = to == from ? 0 : (int64_t(p) - from) * 255 / (int64_t(to) - from);
            auto expected = static_cast<uint16_t>(q < 0 ? 0 : q > 254 ? 255 : q);
            // An assertion that stops at the first mismatch keeps one bad window from printing
            // thousands of failures.
            ASSERT_EQ(eight_bit_sample(uint16_t(p), from, to), expected) << from << ".." << to << " p " << p;
        }
    }
}

// The frame only borrows the bytes: the vector must outlive it and must not be resized while it is
// in use.
Kavio_Frame frame_over(const std::vector<unsigned char> &pixel_bytes, int16_t width, int16_t height)
{
    Kavio_Frame frame;
    frame.width = width;
    frame.height = height;
    frame.pixels = pixel_bytes.data();
    return frame;
}

std::vector<unsigned char> little_endian(const std::vector<uint16_t> &values)
{
    std::vector<unsigned char> bytes;
    for (uint16_t v : values)
        append_u16le(bytes, v);
    return bytes;
}

TEST(IntensityRange, StartsAt32000AndZero)
{
    // The lowest starts at 32000, so two pixels of 40000 leave it there although no pixel has that
    // value. Without pixels both starting values come back. Width -2 and height -3 multiply to 6,
    // and all six values are scanned.
    struct {
        std::vector<uint16_t> values;
        int16_t width, height;
        uint16_t lowest, highest;
    } cases[] = {
        {{291, 1110, 16383, 0, 4096, 10940}, 3, 2, 0, 16383},
        {{40000, 40000}, 2, 1, 32000, 40000},
        {{65535, 32001, 100}, 3, 1, 100, 65535},
        {{}, 0, 5, 32000, 0},
        {{}, 5, 0, 32000, 0},
        {{7, 9, 8, 6, 5, 9}, -2, -3, 5, 9},
    };
    for (const auto &c : cases) {
        std::vector<unsigned char> bytes = little_endian(c.values);
        Intensity_Range range = find_intensity_range(frame_over(bytes, c.width, c.height));
        EXPECT_EQ(range.lowest, c.lowest);
        EXPECT_EQ(range.highest, c.highest);
    }
}

TEST(Description, TextsOfBothModes)
{
    EXPECT_STREQ(build_description(16, 0, 16383).text, "14bit ZEFT file to 16bit TIFF file");
    EXPECT_STREQ(build_description(8, 0, 16383).text, "14bit ZEFT file to 8bit TIFF file, from     0 to 16383");
    // Both ends are padded to five characters, so any window whose ends fit in five gives 54;
    // -25536 takes six and makes the text one longer.
    EXPECT_EQ(std::strlen(build_description(8, 100, 50).text), 54u);
    // A `to` from a highest intensity above 32767 is written whole.
    EXPECT_STREQ(build_description(8, 32000, -25536).text, "14bit ZEFT file to 8bit TIFF file, from 32000 to -25536");
}

TEST(ConvertSamples, RowsPointIntoThePixels)
{
    std::vector<unsigned char> bytes = little_endian({1, 2, 3, 4, 5, 6});
    Kavio_Frame frame = frame_over(bytes, 3, 2);
    Converted_Samples samples;
    ASSERT_TRUE(convert_samples(frame, 16, 0, 6, samples));
    // Row 1 starts 3 pixels of 2 bytes into the caller's buffer. Nothing is copied, so the pixel
    // bytes must live as long as the rows are used.
    EXPECT_EQ(samples.rows.rows[1], bytes.data() + 6);
    EXPECT_EQ(samples.rows.map, nullptr);

    ASSERT_TRUE(convert_samples(frame, 8, 0, 6, samples));
    ASSERT_NE(samples.rows.map, nullptr);
    // 3 * 255 / 6 is 127.5, cut to 127.
    EXPECT_EQ(samples.rows.map[3], 127);
    EXPECT_EQ(samples.rows.map[6], 255);
}

// The map is filled by dividing only inside the window: every entry must
// still be the sample of its value, for windows of either direction, ends at
// 0, ends beyond the 14 bits, and a `to` gone negative.
TEST(ConvertSamples, MapHoldsTheSampleOfEveryValue)
{
    // One pixel is enough, because the map depends on the window and not on the picture.
    std::vector<unsigned char> bytes = little_endian({1});
    Kavio_Frame frame = frame_over(bytes, 1, 1);
    const int16_t windows[][2] = {{100, 4000}, {0, 16383}, {4000, 100}, {0, 1}, {1, 0}, {500, 500}, {0, 0},
                                  {32767, 32767}, {0, 32767}, {32000, -25536}, {0, -1}, {-5, -3}, {-3, -5}};
    for (const auto &window : windows) {
        Converted_Samples samples;
        ASSERT_TRUE(convert_samples(frame, 8, window[0], window[1], samples));
        // The map is indexed by the raw 16-bit intensity, so it needs all 65536 entries, even for
        // a 14-bit window.
        for (int32_t p = 0; p < 65536; ++p)
            ASSERT_EQ(samples.rows.map[p], eight_bit_sample(uint16_t(p), window[0], window[1]))
                << window[0] << ".." << window[1] << " p " << p;
    }
}

// The product of the two negative sizes is a plausible 6 pixels, so it is the height alone that
// makes the row table fail.
TEST(ConvertSamples, NegativeHeightFailsAtTheRowTable)
{
    std::vector<unsigned char> bytes = little_endian({1, 2, 3, 4, 5, 6});
    Converted_Samples samples;
    // Capturing has to begin before the call, or the message would go to the real stderr and the
    // comparison would see an empty string.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(convert_samples(frame_over(bytes, -2, -3), 16, 0, 6, samples));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "cell memory allocation error (1).\n");
}

} // namespace
