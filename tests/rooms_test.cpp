// SPDX-License-Identifier: MIT
// The rooms above the conversion, called in-process: what the programs over
// many files share, veltra-batch's up-to-date judgement, veltra-stack's
// ImageJ description.
#include "batch/up_to_date.h"
#include "convert/conversion.h"
#include "convert/saturation.h"
#include "many_files/paths.h"
#include "stack/imagej.h"

#include "kavio_fixture.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// Checks the order of file names, the contrast window drawn from a histogram, the ImageJ text of a
// stack, and the verdict whether a TIFF has to be made again. The first three compare results with
// tables or literal texts. The last works on real files: Judged writes an input, converts it and
// gives both files fixed times, so that the verdict does not hang on the clock. A test then alters
// a time, some bytes or a setting, reads the input again where that was what changed, and compares
// the verdict.
struct Order_Case {
    const char *a, *b;
    bool less; // a before b
};

TEST(NaturalOrder, DigitsByValueTheRestByBytes)
{
    // Equal values fall back on the zeros in front: 01 comes before 1, and z_003 before z_3. Equal
    // names are not less than each other, as a sort requires. B comes before a because its byte is
    // smaller. The last pair has 22 and 23 digits, more than a 64-bit integer holds, so the digits
    // cannot simply be converted and compared.
    const Order_Case cases[] = {
        {"frame_2", "frame_10", true},  {"frame_10", "frame_2", false}, {"f9.kav", "f10.kav", true},
        {"a1b2", "a1b10", true},        {"01", "1", true},              {"1", "01", false},
        {"007", "8", true},             {"x", "x", false},              {"x", "x1", true},
        {"B", "a", true},               {"t0099", "t100", true},        {"z_003", "z_3", true},
        {"9999999999999999999999", "10000000000000000000000", true},
    };
    for (const Order_Case &c : cases)
        EXPECT_EQ(natural_less(c.a, c.b), c.less) << c.a << " < " << c.b;
}

// One histogram and the window expected of it. Both from and to are values inside the window, and
// they are compared only where found is true.
struct Window_Case {
    const char *name;
    std::vector<std::pair<uint16_t, uint64_t>> counts; // value, how many
    double percent;
    bool found;
    uint16_t from, to;
};

TEST(SaturatedWindow, AsImageJCountsIt)
{
    // A value at an end is dropped while the samples dropped there stay within half the
    // percentage. In the first row the 2 samples at 100 and the 2 at 16000 go, leaving 200 to 300;
    // in the second, 3 are too many and both ends stay. If the ends meet or cross, the whole
    // occupied range is the answer: at 100 percent, one of two samples may go on each side, which
    // would leave 9 to 7, so 7 to 9 is kept.
    const Window_Case cases[] = {
        // 1000 samples, 0.4 %: 2 may lie below and 2 above.
        {"hot spot left out", {{100, 2}, {200, 500}, {300, 496}, {16000, 2}}, 0.4, true, 200, 300},
        {"one too many", {{100, 3}, {200, 500}, {300, 494}, {16000, 3}}, 0.4, true, 100, 16000},
        {"where they meet, the whole range", {{100, 2}, {200, 996}, {16000, 2}}, 0.4, true, 100, 16000},
        {"lowest above 0", {{50, 10}, {60, 10}}, 0, true, 50, 60},
        {"nothing saturated", {{0, 1}, {16383, 1}}, 0, true, 0, 16383},
        {"the ends meet", {{7, 1}, {9, 1}}, 100, true, 7, 9},
        {"the edges of the histogram", {{0, 5}, {65535, 5}}, 0, true, 0, 65535},
        {"nothing counted", {}, 1, false, 0, 0},
    };
    for (const Window_Case &c : cases) {
        // A new histogram for each row, because the counts are added to what is there.
        std::unique_ptr<uint64_t[]> histogram = new_histogram();
        ASSERT_TRUE(histogram);
        for (auto [value, count] : c.counts)
            histogram[value] += count;
        uint16_t from = 0, to = 0;
        ASSERT_EQ(saturated_window(histogram.get(), c.percent, from, to), c.found) << c.name;
        if (c.found) {
            EXPECT_EQ(from, c.from) << c.name;
            EXPECT_EQ(to, c.to) << c.name;
        }
    }
}

// Samples above 32767 (outside 14 bits, which the reader takes): a window
// past 32767 is refused, not wrapped into negative ends.
TEST(SaturatedWindow, EndsOfAnEightBitWindow)
{
    std::unique_ptr<uint64_t[]> histogram = new_histogram();
    ASSERT_TRUE(histogram);
    histogram[335] = 1000;
    histogram[40000] = 1000;
    int16_t from = -1, to = 0;
    testing::internal::CaptureStderr();
    // 1 percent of 2000 samples allows 10 at each end, so neither group of 1000 can be dropped and
    // the window stays 335 to 40000.
    EXPECT_FALSE(saturated_window_ends(histogram.get(), 1, from, to));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "--saturate: the window from 335 to 40000 passes 32767, where an 8-bit window ends\n");
    histogram[40000] = 0;
    // 32767 is the largest int16_t and so the last end that is still accepted.
    histogram[32767] = 1000;
    EXPECT_TRUE(saturated_window_ends(histogram.get(), 1, from, to));
    EXPECT_EQ(from, 335);
    EXPECT_EQ(to, 32767);
    std::unique_ptr<uint64_t[]> empty = new_histogram();
    // Set back because the call before left 335 here. An empty histogram counts as success in this
    // function, while saturated_window returns false for it.
    from = -1;
    EXPECT_TRUE(saturated_window_ends(empty.get(), 1, from, to));
    EXPECT_EQ(from, -1) << "nothing counted: the automatic window stays";
}

TEST(ImageJDescription, KeysAsImageJWritesThem)
{
    Output_Settings plain;
    // The last argument of flat_axes decides whether the images are counted as slices or, as
    // further down, as frames. Without calibration the unit, spacing and finterval keys are left
    // out.
    EXPECT_EQ(imagej_description(3, 0, 16383, plain, flat_axes(3, false)),
              "ImageJ=1.11a\nimages=3\nslices=3\nloop=false\nmin=0.0\nmax=16383.0\n");
    Output_Settings calibrated;
    calibrated.pixel_size = Length{650, 1};  // 650 nm
    calibrated.z_step = Length{1500, 1};     // 1.5 µm
    calibrated.interval = 0.25;
    EXPECT_EQ(imagej_description(20, 5, 255, calibrated, flat_axes(20, true)),
              "ImageJ=1.11a\nimages=20\nframes=20\nunit=micron\nspacing=1.5\nfinterval=0.25\nloop=false\n"
              "min=5.0\nmax=255.0\n");
    Tiff_Resolution resolution = stack_resolution(calibrated);
    // The fraction has to come out reduced: 1000/650 divided by 50 is 20/13.
    EXPECT_EQ(resolution.numerator, 20u); // 1000 / 650 pixels per µm
    EXPECT_EQ(resolution.denominator, 13u);
    EXPECT_EQ(resolution.unit, 1);
    Tiff_Resolution none = stack_resolution(plain);
    // Without a pixel size only the ratio of 1 matters, not which two equal numbers express it.
    EXPECT_EQ(none.numerator, none.denominator);
}

// A Kavio file, its TIFF as the settings make it, and the judgement of
// that TIFF, in one scratch folder.
struct Judged {
    Scratch scratch;
    Input_Item item;
    Kavio_Frame frame;

    // Leaves an input but no TIFF, and a frame not yet read, so read() or convert() has to come
    // before judge(). The random pattern is seeded, so each Judged starts from the same samples.
    Judged()
    {
        item.input = scratch.path("in.kav");
        item.output = scratch.path("out.tif");
        Kavio_Fixture fixture;
        fixture.width = 300;
        fixture.height = 250;
        std::vector<uint16_t> row;
        for (int32_t y = 0; y < fixture.height; ++y) {
            pattern_row("random", fixture.width, fixture.height, y, 16383, row);
            fixture.pixels.insert(fixture.pixels.end(), row.begin(), row.end());
        }
        // EXPECT, because the ASSERT macros return from the function, which a constructor does not
        // allow.
        EXPECT_TRUE(write_file(item.input, kavio_file_bytes(fixture)));
    }
    ~Judged()
    {
        release_kavio_frame(frame);
    }

    // Loads the input afresh. It has to be called again after the input or its time is changed, or
    // judge() would be handed the frame of the earlier state. The old frame is released first,
    // since overwriting it would lose what it holds.
    void read()
    {
        release_kavio_frame(frame);
        frame = Kavio_Frame{};
        testing::internal::CaptureStderr();
        ASSERT_EQ(read_kavio_file(item.input.c_str(), frame), 0);
        testing::internal::GetCapturedStderr();
    }
    // Makes the TIFF and leaves the pair in the state the tests start from: input at 2000000000,
    // TIFF one second later, frame read.
    void convert(const Output_Settings &settings)
    {
        read();
        Conversion_Record record;
        ASSERT_TRUE(run_conversion(frame, settings, item.output.c_str(), {}, &record));
        // The TIFF a second later than the input, as a tick apart.
        struct timeval times[2] = {{2000000000, 0}, {2000000000, 0}};
        ASSERT_EQ(utimes(item.input.c_str(), times), 0);
        times[0].tv_sec = times[1].tv_sec = 2000000001;
        ASSERT_EQ(utimes(item.output.c_str(), times), 0);
        // The first read() came before the input was given its new time, so the frame is read once
        // more.
        read();
    }
    // The quick judgement; tests that want the TIFF read back whole call judge_output themselves
    // with true as the last argument.
    Freshness judge(const Output_Settings &settings)
    {
        return judge_output(settings, item, frame);
    }
    // The TIFF's byte at offset, changed, its time kept.
    void damage(long offset)
    {
        struct stat before;
        ASSERT_EQ(stat(item.output.c_str(), &before), 0);
        FILE *file = std::fopen(item.output.c_str(), "r+b");
        ASSERT_TRUE(file);
        std::fseek(file, offset, SEEK_SET);
        int byte = std::fgetc(file);
        // Goes back to the byte that fgetc has passed. C also demands a repositioning between
        // reading and writing on the same stream.
        std::fseek(file, offset, SEEK_SET);
        // Flipping one bit changes the byte whatever its value, and the file keeps its length.
        std::fputc(byte ^ 0x10, file);
        std::fclose(file);
        struct timeval times[2] = {{before.st_mtim.tv_sec, 0}, {before.st_mtim.tv_sec, 0}};
        ASSERT_EQ(utimes(item.output.c_str(), times), 0);
    }
    // Truncating sets a new modification time, so the one from convert() is put back; only the
    // length is left to tell the difference.
    void cut(off_t size)
    {
        ASSERT_EQ(truncate(item.output.c_str(), size), 0);
        struct timeval times[2] = {{2000000001, 0}, {2000000001, 0}};
        ASSERT_EQ(utimes(item.output.c_str(), times), 0);
    }
};

Output_Settings eight_bits(bool compressed)
{
    Output_Settings settings;
    settings.bits = 8;
    settings.compression.deflate = compressed;
    return settings;
}

class JudgeOutput : public testing::TestWithParam<bool> {};

TEST_P(JudgeOutput, WhatTheTiffThereIs)
{
    bool compressed = GetParam();
    // Only the compressed run needs Deflate in the build; the plain run goes ahead without it.
    if (compressed && !deflate_built())
        GTEST_SKIP() << "this build has no compression";
    Output_Settings settings = eight_bits(compressed);
    {
        // Each block has a Judged of its own, so no damage or changed time carries over to the
        // next.
        Judged j;
        j.read();
        EXPECT_EQ(j.judge(settings), Freshness::missing);
        j.convert(settings);
        EXPECT_EQ(j.judge(settings), Freshness::up_to_date);
        Output_Settings other = settings;
        other.bits = 16;
        EXPECT_EQ(j.judge(other), Freshness::settings_changed);
        other = settings;
        // Deflate is only asked for here, not run, so this holds for the plain run in a build
        // without compression too.
        other.compression.deflate = !compressed;
        EXPECT_EQ(j.judge(other), Freshness::settings_changed);
    }
    {
        Judged j;
        j.convert(settings);
        // Four seconds after the TIFF's 2000000001.
        struct timeval later[2] = {{2000000005, 0}, {2000000005, 0}};
        ASSERT_EQ(utimes(j.item.input.c_str(), later), 0);
        j.read();
        EXPECT_EQ(j.judge(settings), Freshness::input_newer);
    }
    {
        Judged j;
        j.convert(settings);
        j.cut(read_bytes(j.item.output).size() - 1);
        EXPECT_EQ(j.judge(settings), Freshness::incomplete);
        // An empty TIFF is still there, so it is incomplete and not missing.
        j.cut(0);
        EXPECT_EQ(j.judge(settings), Freshness::incomplete);
    }
    {
        // A byte inside the strips: the structure alone does not show it;
        // read back whole, it is damage (a compressed strip no longer
        // inflates, a plain one holds other samples).
        Judged j;
        j.convert(settings);
        // The plain strips hold 300 * 250 = 75000 bytes, so offset 4000 lies well within the
        // samples.
        j.damage(4000);
        EXPECT_EQ(j.judge(settings), Freshness::up_to_date);
        EXPECT_EQ(judge_output(settings, j.item, j.frame, true), Freshness::damaged);
    }
    {
        Judged j;
        j.convert(settings);
        // The counterpart to the block before: reading back whole does not by itself turn a good
        // TIFF into a damaged one.
        EXPECT_EQ(judge_output(settings, j.item, j.frame, true), Freshness::up_to_date);
    }
    {
        Judged j;
        j.convert(settings);
        // Long enough and of the right time, but no TIFF at all: the contents have to give it
        // away.
        ASSERT_TRUE(write_file(j.item.output, std::vector<unsigned char>(100000, 'x')));
        struct timeval times[2] = {{2000000001, 0}, {2000000001, 0}};
        ASSERT_EQ(utimes(j.item.output.c_str(), times), 0);
        EXPECT_EQ(j.judge(settings), Freshness::differs);
    }
}

TEST_P(JudgeOutput, SameTickComparesTheSamples)
{
    bool compressed = GetParam();
    if (compressed && !deflate_built())
        GTEST_SKIP() << "this build has no compression";
    Output_Settings settings = eight_bits(compressed);
    Judged j;
    j.convert(settings);
    // The input gets the TIFF's own time, so the times cannot say which is newer and the samples
    // have to decide.
    struct timeval same[2] = {{2000000001, 0}, {2000000001, 0}};
    ASSERT_EQ(utimes(j.item.input.c_str(), same), 0);
    j.read();
    EXPECT_EQ(j.judge(settings), Freshness::up_to_date);
    // The frame's samples changed within the tick.
    std::vector<unsigned char> bytes = read_bytes(j.item.input);
    // The fixture has no comment, so the samples follow the header directly and byte 10 is the low
    // half of the sixth. Flipping its lower seven bits keeps the sample within 14 bits.
    bytes[kavio_header_size + 10] ^= 0x7F;
    ASSERT_TRUE(write_file(j.item.input, bytes));
    // Writing the file moved its time; it goes back to the shared tick, or the time alone would
    // explain the verdict.
    ASSERT_EQ(utimes(j.item.input.c_str(), same), 0);
    j.read();
    EXPECT_EQ(j.judge(settings), Freshness::input_newer);
}

// The names replace the default numbering and have to differ from each other; googletest allows
// only letters, digits and underscores in them.
INSTANTIATE_TEST_SUITE_P(PlainAndCompressed, JudgeOutput, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &param) { return param.param ? "Compressed" : "Plain"; });

} // namespace
