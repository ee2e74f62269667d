// SPDX-License-Identifier: MIT
// The program as a user runs it: standard output, standard error and the exit
// status of each run, and the files it leaves.
#include "tiff/tiff_writer.h"

#include "kavio_fixture.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/sysmacros.h>
#endif
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs the program as a child process on input files made in a scratch folder, and compares its
// exit status, both output streams and the files it leaves with exact expectations. Tables of
// cases cover failed reads, the mapping of intensities, refused conversions and full disks; single
// tests cover large frames, pipes, devices, memory limits and folders. A test builds its input,
// composes the expected text with the report helpers, runs the program, then reads the stored
// image back through libtiff or as raw bytes. Each test has its own Scratch, so no files are
// shared between tests.
const std::vector<uint16_t> example = {0x0123, 0x0456, 0x3FFF, 0x0000, 0x1000, 0x2ABC};

// The file name inside the scratch folder is fixed, so a second call with the same scratch
// replaces the first input. A failed write is only an EXPECT, since GoogleTest's ASSERT macros
// need a function that returns void; the caller gets the path either way.
std::string write_kavio(const Scratch &scratch, int16_t width, int16_t height, const std::vector<uint16_t> &pixels)
{
    Kavio_Fixture f;
    f.width = width;
    f.height = height;
    f.pixels = pixels;
    f.comment = "test image";
    std::string path = scratch.path("input.kav");
    EXPECT_TRUE(write_file(path, kavio_file_bytes(f)));
    return path;
}

// The highest intensity comes before the lowest and a blank line closes this part; report16 and
// report8 put their mode line behind it. For the 3 x 2 example the range line reads "16383 to 0".
std::string report(int width, int height, int highest, int lowest)
{
    return "Image size:\n\t" + std::to_string(width) + " x " + std::to_string(height) + "\nMAX and min:\n\t" +
           std::to_string(highest) + " to " + std::to_string(lowest) + "\n\n";
}

std::string report16(int width, int height, int highest, int lowest)
{
    return report(width, height, highest, lowest) + "img file(14 bits) is converted into 16bits TIFF.\n";
}

// from and to are the window as the program resolved it, not the arguments it was given: -1 and 0
// on a frame of 100 to 16383 must show as "from 100 to 16383".
std::string report8(int width, int height, int highest, int lowest, int from, int to)
{
    return report(width, height, highest, lowest) + "img file(14 bits) is converted into 8bits TIFF.\nfrom " +
           std::to_string(from) + " to " + std::to_string(to) + "\n";
}

TEST(CommandLine, WrongArgumentCountPrintsUsage)
{
    Scratch scratch;
    std::string input = write_kavio(scratch, 3, 2, example), output = scratch.path("out.tif");
    // No arguments at all, then four and six, the neighbours of the right count of five. The input
    // is a readable one, so the usage line can only come from the count.
    for (auto arguments : {std::vector<std::string>{}, {input, output, "0", "0"}, {input, output, "0", "0", "16", "x"}}) {
        Run_Result run = run_veltra(arguments);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "usage : veltra input output from to bits\n");
        EXPECT_FALSE(file_exists(output));
    }
}

struct Read_Failure_Case {
    const char *name;
    std::vector<unsigned char> bytes; // empty with `missing`
    bool missing;
    std::string out;                  // before the report line; {P} is the input path
    std::string err;
    // The reader's return value, printed at the end of standard output. The exit status does not
    // carry it: it is 255 for each of these codes, the positive 1 of a short block included.
    int code;
};

void PrintTo(const Read_Failure_Case &c, std::ostream *os)
{
    *os << c.name;
}

class ReadFailure : public testing::TestWithParam<Read_Failure_Case> {};

TEST_P(ReadFailure, ReportsTheCodeAndLeavesTheOutputAlone)
{
    const Read_Failure_Case &c = GetParam();
    Scratch scratch;
    std::string input = scratch.path("input.kav");
    if (!c.missing) {
        ASSERT_TRUE(write_file(input, c.bytes));
    }
    std::string fresh = scratch.path("fresh.tif"), existing = scratch.path("existing.tif");
    ASSERT_TRUE(write_file(existing, {'k', 'e', 'e', 'p'}));
    // A fresh path must stay absent and an existing file must keep its four bytes, so an output
    // may not be created or emptied before the input has been read whole.
    for (const std::string &output : {fresh, existing}) {
        Run_Result run = run_veltra({input, output, "-1", "0", "8"});
        EXPECT_EQ(run.status, 255);
        // The table is built before the scratch folder exists, so the path goes in for {P} only
        // here. No newline follows the code.
        EXPECT_EQ(run.out, replace_all(c.out, "{P}", input) + "something wrong -- return value is " + std::to_string(c.code));
        EXPECT_EQ(run.err, replace_all(c.err, "{P}", input));
    }
    EXPECT_FALSE(file_exists(fresh));
    EXPECT_EQ(read_text(existing), "keep");
}

// Each case departs from one good 3 x 2 file in a single respect, so its message and code belong
// to that fault alone. A new case should start from a copy of good in the same way.
std::vector<Read_Failure_Case> read_failure_cases()
{
    Kavio_Fixture good;
    good.width = 3;
    good.height = 2;
    good.pixels = example;
    std::vector<unsigned char> bytes = kavio_file_bytes(good);
    Kavio_Fixture not_kavio = good;
    not_kavio.magic[0] = 'M';
    not_kavio.magic[1] = 'I';
    Kavio_Fixture long_comment = good;
    long_comment.comment_length = 40;
    // Six samples take 12 bytes; with the last byte gone 11 are left, which hold five whole
    // samples, the 5 in the message.
    std::vector<unsigned char> short_block(bytes.begin(), bytes.end() - 1);
    return {
        {"Missing", {}, true, "can not open {P} for input\n", "", -10},
        {"ShortHeader", std::vector<unsigned char>(bytes.begin(), bytes.begin() + 10), false, "", "EOF in {P} (header)\n", -1},
        {"NotKavio", kavio_file_bytes(not_kavio), false, "", "This is not Kavio image file.\nFile name = {P}\n", -11},
        {"CommentPastEnd", kavio_file_bytes(long_comment), false, "", "EOF found (comment)\nFile name = {P}\n", -13},
        {"ShortBlock", short_block, false, "", " Error reading {P} at 5\nFile name = {P}\n", 1},
    };
}

INSTANTIATE_TEST_SUITE_P(Table, ReadFailure, testing::ValuesIn(read_failure_cases()),
                         case_name<Read_Failure_Case>);

// Stored fresh and over a longer file: the whole file is the golden one.
TEST(CommandLine, SixteenBitExampleIsTheWritersGolden)
{
    Scratch scratch;
    std::string input = write_kavio(scratch, 3, 2, example), output = scratch.path("out.tif");
    for (bool over_longer : {false, true}) {
        if (over_longer) {
            // Far longer than the 206 bytes to come: if the old file were written over without
            // being cut or replaced, its 0xEE tail would remain and both the size and the
            // comparison below would fail.
            ASSERT_TRUE(write_file(output, std::vector<unsigned char>(100000, 0xEE)));
        }
        Run_Result run = run_veltra({input, output, "-1", "0", "16"});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out, report16(3, 2, 16383, 0) + "Store " + output + "\n");
    }

    // The same samples handed to the writer directly give the same bytes.
    std::vector<unsigned char> row_bytes;
    for (uint16_t v : example)
        append_u16le(row_bytes, v);
    // Two rows of three 16-bit samples, so the second starts 6 bytes in. The array only points
    // into row_bytes, which must not grow after this.
    const unsigned char *rows[] = {row_bytes.data(), row_bytes.data() + 6};
    std::string direct = scratch.path("direct.tif");
    ASSERT_TRUE(write_tiff(direct.c_str(), 3, 2, 16, Sample_Rows{rows, nullptr}, "14bit ZEFT file to 16bit TIFF file"));
    std::vector<unsigned char> file = read_bytes(output);
    // 8 bytes of header, 35 of description with its closing NUL, 1 to reach an even offset, 12 of
    // samples, then a directory of 150 (a count of 2, twelve entries of 12 and a 4-byte link):
    // 206.
    EXPECT_EQ(file.size(), 206u);
    EXPECT_EQ(file, read_bytes(direct));
}

TEST(CommandLine, EightBitExample)
{
    Scratch scratch;
    std::string input = write_kavio(scratch, 3, 2, example), output = scratch.path("out.tif");
    Run_Result run = run_veltra({input, output, "-1", "0", "8"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, report8(3, 2, 16383, 0, 0, 16383) + "Store " + output + "\n");
    Tiff_Image image = read_with_libtiff(output);
    EXPECT_EQ(image.problems, "");
    EXPECT_EQ(image.bits, 8);
    // Each sample is pixel * 255 / 16383 with the fraction dropped, not rounded: 0x1000 is 4096,
    // 4096 * 255 / 16383 = 63.75, stored as 63.
    EXPECT_EQ(image.samples, (std::vector<uint16_t>{4, 17, 255, 0, 63, 170}));
    EXPECT_EQ(image.description, "14bit ZEFT file to 8bit TIFF file, from     0 to 16383");
    // Header and padded description end at 64, then six one-byte samples and the directory: a
    // 2-byte entry count, twelve entries of 12 bytes and a 4-byte link, 220 in all.
    EXPECT_EQ(read_bytes(output).size(), 64 + 6 + 2 + 12 * 12 + 4u);
}

struct Mapping_Case {
    const char *name;
    std::vector<uint16_t> pixels; // one row
    std::string from, to, bits;
    int highest, lowest;
    // Read only where report8 builds the expected text; the 16-bit rows hold 0 here, since their
    // report shows no window.
    int resolved_from, resolved_to; // shown in 8-bit mode
    // At 8 bits, (pixel - from) * 255 / (to - from) with the fraction dropped and the result held
    // to 0 to 255. In the first row 8241 gives 8141 * 255 / 16283 = 127.49, so 127. At 16 bits the
    // pixels come through unchanged, whatever the window.
    std::vector<uint16_t> samples;
};

void PrintTo(const Mapping_Case &c, std::ostream *os)
{
    *os << c.name;
}

class Mapping : public testing::TestWithParam<Mapping_Case> {};

TEST_P(Mapping, ReportAndSamples)
{
    const Mapping_Case &c = GetParam();
    Scratch scratch;
    auto width = static_cast<int16_t>(c.pixels.size());
    std::string input = write_kavio(scratch, width, 1, c.pixels), output = scratch.path("out.tif");
    Run_Result run = run_veltra({input, output, c.from, c.to, c.bits});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    // 65544 counts as 8 because arguments keep their low 16 bits (65544 - 65536 = 8). Another text
    // that wraps to 8 would have to be added to this condition, or the row would be compared with
    // the 16-bit report.
    bool sixteen = c.samples.size() && c.bits != "8" && c.bits != "65544";
    std::string expected = sixteen ? report16(width, 1, c.highest, c.lowest)
                                   : report8(width, 1, c.highest, c.lowest, c.resolved_from, c.resolved_to);
    EXPECT_EQ(run.out, expected + "Store " + output + "\n");
    Tiff_Image image = read_with_libtiff(output);
    EXPECT_EQ(image.problems, "");
    EXPECT_EQ(image.bits, sixteen ? 16 : 8);
    EXPECT_EQ(image.samples, c.samples);
}

// A negative from stands for the lowest intensity, and a to of 0 or less for the highest. Equal
// ends give 0 for every sample. An inverted window runs backwards: with 100 to 50, pixel 75 gives
// -25 * 255 / -50 = 127.5, stored as 127, while 150 falls below 0 and 0 above 255. In All40000 the
// lowest is reported as 32000, the value an empty frame reports too, and the highest, 40000, is
// shown as the 16-bit number 40000 - 65536 = -25536.
INSTANTIATE_TEST_SUITE_P(
    Table, Mapping,
    testing::Values(
        Mapping_Case{"AutoWindowFromLowest", {100, 16383, 8241, 5000}, "-1", "0", "8", 16383, 100, 100, 16383, {0, 255, 127, 76}},
        Mapping_Case{"ToNegativeIsHighest", {100, 16383, 8241}, "abc", "-5", "8", 16383, 100, 0, 16383, {1, 255, 128}},
        Mapping_Case{"Window0To1000", {999, 1000, 4, 16383}, "0", "1000", "8", 16383, 4, 0, 1000, {254, 255, 1, 255}},
        Mapping_Case{"Window0To16383", {64, 65, 16384, 65535}, "0", "16383", "8", 65535, 64, 0, 16383, {0, 1, 255, 255}},
        Mapping_Case{"EqualEnds", {0, 500, 16383}, "500", "500", "8", 16383, 0, 500, 500, {0, 0, 0}},
        Mapping_Case{"InvertedWindow", {150, 100, 75, 0}, "100", "50", "8", 150, 0, 100, 50, {0, 0, 127, 255}},
        Mapping_Case{"All40000", {40000, 40000}, "-1", "0", "8", 40000, 32000, 32000, -25536, {0, 0}},
        Mapping_Case{"BitsModulo65536", {0, 16383}, "0", "0", "65544", 16383, 0, 0, 16383, {0, 255}},
        Mapping_Case{"SixteenBitsAbove14Bits", {16384, 65535, 0, 3}, "-1", "0", "16", 65535, 0, 0, 0, {16384, 65535, 0, 3}},
        Mapping_Case{"FromEqualToHighestPasses", {7, 9}, "9", "0", "16", 9, 7, 0, 0, {7, 9}},
        Mapping_Case{"OnePixel16", {500}, "-1", "0", "16", 500, 500, 0, 0, {500}},
        Mapping_Case{"OnePixel8", {500}, "-1", "0", "8", 500, 500, 500, 500, {0}},
        Mapping_Case{"ToOneStaysOne", {0, 1, 2, 100}, "0", "1", "8", 100, 0, 0, 1, {0, 255, 255, 255}},
        // A window of 255: the quotient of pixel 1 is exactly 1.
        Mapping_Case{"WindowOf255", {1, 254, 255, 256, 0}, "0", "255", "8", 256, 0, 0, 255, {1, 254, 255, 255, 0}}),
    case_name<Mapping_Case>);

struct Failure_Case {
    const char *name;
    int16_t width, height;
    std::vector<uint16_t> pixels;
    std::string from, to, bits;
    std::string out; // O is the output path
    std::string err;
};

void PrintTo(const Failure_Case &c, std::ostream *os)
{
    *os << c.name;
}

class ConversionFailure : public testing::TestWithParam<Failure_Case> {};

TEST_P(ConversionFailure, MessageStatusAndNoFile)
{
    const Failure_Case &c = GetParam();
    Scratch scratch;
    std::string input = write_kavio(scratch, c.width, c.height, c.pixels), output = scratch.path("out.tif");
    Run_Result run = run_veltra({input, output, c.from, c.to, c.bits});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, replace_all(c.out, "{O}", output));
    EXPECT_EQ(run.err, replace_all(c.err, "{O}", output));
    EXPECT_FALSE(file_exists(output));
}

// The rows fix the order of the checks: from is compared with the highest intensity first, then
// bits is checked, both before anything reaches standard output; so BothWrong names only from. An
// empty frame reports 0 as its highest and 32000 as its lowest, so an automatic from becomes 32000
// and is too big, while a from of 0 passes and the run fails later, with its report already
// printed. In BothNegative the product of -2 and -3 is 6, so six pixels are read and their range,
// 6 to 1, is reported before the failure.
INSTANTIATE_TEST_SUITE_P(
    Table, ConversionFailure,
    testing::Values(
        Failure_Case{"FromTooBig8", 2, 1, {5, 9}, "10", "0", "8", "", "too big number.(from)\n"},
        Failure_Case{"FromTooBig16", 2, 1, {5, 9}, "10", "0", "16", "", "too big number.(from)\n"},
        Failure_Case{"WrongBits12", 2, 1, {5, 9}, "0", "0", "12", "", "wrong bit number.select 8 or 16\n"},
        Failure_Case{"WrongBitsText", 2, 1, {5, 9}, "0", "0", "sixteen", "", "wrong bit number.select 8 or 16\n"},
        Failure_Case{"WrongBits15", 2, 1, {5, 9}, "0", "0", "15", "", "wrong bit number.select 8 or 16\n"},
        Failure_Case{"WrongBits17", 2, 1, {5, 9}, "-1", "0", "17", "", "wrong bit number.select 8 or 16\n"},
        Failure_Case{"FromTooBigWindowGiven8", 2, 1, {5, 9}, "10", "20", "8", "", "too big number.(from)\n"},
        Failure_Case{"FromOneOverHighestZero16", 2, 1, {0, 0}, "1", "0", "16", "", "too big number.(from)\n"},
        Failure_Case{"BothWrong", 2, 1, {5, 9}, "10", "0", "12", "", "too big number.(from)\n"},
        Failure_Case{"EmptyFrameAutoFrom", 0, 4, {}, "-1", "0", "8", "", "too big number.(from)\n"},
        Failure_Case{"EmptyFrameAutoFrom16", 0, 4, {}, "-1", "0", "16", "", "too big number.(from)\n"},
        Failure_Case{"HeightZero16", 3, 0, {}, "0", "0", "16", report16(3, 0, 0, 32000), "{O} : file not stored.\n"},
        Failure_Case{"HeightZeroAutoFrom16", 3, 0, {}, "-1", "0", "16", "", "too big number.(from)\n"},
        Failure_Case{"EmptyFrame", 0, 4, {}, "0", "0", "8", report8(0, 4, 0, 32000, 0, 0),
                     "{O} : file not stored.\n"},
        Failure_Case{"NegativeHeightEmpty", 0, -4, {}, "0", "0", "16", report16(0, -4, 0, 32000),
                     "cell memory allocation error (1).\n"},
        Failure_Case{"BothNegative", -2, -3, {1, 2, 3, 4, 5, 6}, "0", "0", "16", report16(-2, -3, 6, 1),
                     "cell memory allocation error (1).\n"}),
    case_name<Failure_Case>);

// `from` is checked against the highest intensity wherever it lies: here in
// the frame's last pixel, far behind the first ones.
TEST(CommandLine, FromMeetsTheLastPixel)
{
    Scratch scratch;
    std::vector<uint16_t> pixels(300 * 300, 50);
    pixels.back() = 700;
    std::string input = write_kavio(scratch, 300, 300, pixels), output = scratch.path("out.tif");
    for (const char *bits : {"16", "8"}) {
        Run_Result run = run_veltra({input, output, "700", "800", bits});
        EXPECT_EQ(run.status, 0) << bits << ": " << run.err;
        EXPECT_NE(run.out.find("\t700 to 50\n"), std::string::npos) << run.out;
        // The first run's file has to go, or the check below that the refused run left no output
        // would find it.
        ASSERT_EQ(unlink(output.c_str()), 0);
        run = run_veltra({input, output, "701", "800", bits});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "too big number.(from)\n");
        EXPECT_FALSE(file_exists(output));
    }
}

TEST(CommandLine, EmptyOutputPath)
{
    Scratch scratch;
    std::string input = write_kavio(scratch, 3, 2, example);
    Run_Result run = run_veltra({input, "", "0", "0", "16"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, " : file not stored.\n");
}

TEST(CommandLine, MissingOutputDirectory)
{
    Scratch scratch;
    std::string input = write_kavio(scratch, 3, 2, example), output = scratch.path("none/out.tif");
    Run_Result run = run_veltra({input, output, "0", "0", "16"});
    EXPECT_EQ(run.status, 1);
    // The report is printed before the output is stored, so it stands even though the run fails;
    // only the "Store" line is absent.
    EXPECT_EQ(run.out, report16(3, 2, 16383, 0));
    EXPECT_EQ(run.err, output + " : file not stored.\n");
}

// The bytes of a run into a pipe, which takes them in order from one writer.
std::vector<unsigned char> output_through_pipe(const Scratch &scratch, const std::string &input,
                                               const std::vector<std::string> &window)
{
    std::string fifo = scratch.path("pipe");
    EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The program has to be started before the pipe is opened here: opening a FIFO for reading
    // waits until a writer has it open, so the other order would hang.
    Running running = start_veltra({input, fifo, window[0], window[1], window[2]});
    std::vector<unsigned char> bytes, chunk(1 << 16);
    int fd = open(fifo.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    // read returns 0 once the program has closed its end, which ends the loop. The pipe must be
    // drained before finish_veltra: a pipe holds only a limited amount, and a program blocked on a
    // full one would never exit.
    for (ssize_t n; fd >= 0 && (n = read(fd, chunk.data(), chunk.size())) > 0;)
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
    close(fd);
    EXPECT_EQ(finish_veltra(running).status, 0);
    // The name is free again, so that the next call with the same scratch can make its pipe;
    // mkfifo fails on a path that exists.
    unlink(fifo.c_str());
    return bytes;
}

// Large enough (over 8 Mi pixels) for the range to be searched in parts, and
// for a regular output to be written by several writers at offsets, at both
// depths: every sample reads back, and the file holds the bytes a pipe gets.
// The range is found while the writers encode where the window is given
// (the first and the last run), and before writing where it is not.
TEST(CommandLine, LargeImageReadsBackWhole)
{
    Scratch scratch;
    std::vector<uint16_t> pixels(2900 * 2900);
    // Scattered values from 100 to 16099, so that the two extremes set below occur once each,
    // outside that range. A sample stored at the wrong place is then likely to differ from its
    // neighbour.
    for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = uint16_t((i * 2654435761u >> 11) % 16000 + 100);
    pixels[4000000] = 16383;
    // The only 3 in the frame lies behind the first 8 Mi pixels (8388608) of 8410000, so a search
    // that left out the end would report another lowest value.
    pixels[8400000] = 3;
    std::string input = write_kavio(scratch, 2900, 2900, pixels), output = scratch.path("out.tif");
    for (std::vector<std::string> window : {std::vector<std::string>{"-1", "0", "16"}, {"-1", "0", "8"}, {"3", "16383", "8"}}) {
        const std::string &bits = window[2];
        Run_Result run = run_veltra({input, output, window[0], window[1], bits});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.out.find("\t16383 to 3\n"), std::string::npos) << run.out;
        Tiff_Image image = read_with_libtiff(output);
        EXPECT_EQ(image.problems, "");
        ASSERT_EQ(image.samples.size(), pixels.size());
        for (std::size_t i = 0; i < pixels.size(); ++i) {
            // The first character tells "16" from "8". Both 8-bit runs come to the window 3 to
            // 16383, one by itself and one as given, so one formula serves them; its largest
            // product, 16380 * 255 = 4176900, fits 32 bits.
            uint16_t expected = bits[0] == '1' ? pixels[i] : uint16_t((uint32_t(pixels[i]) - 3) * 255 / (16383 - 3));
            // ASSERT and not EXPECT: the first wrong sample ends the test, where EXPECT could
            // report millions of them.
            ASSERT_EQ(image.samples[i], expected) << bits << " bits, sample " << i;
        }
        // Compared inside EXPECT_TRUE, so a difference is reported by window and depth and not by
        // printing two vectors of megabytes.
        EXPECT_TRUE(read_bytes(output) == output_through_pipe(scratch, input, window)) << window[0] << " " << bits;
    }
}

TEST(CommandLine, OutputOverTheInputItself)
{
    Scratch scratch;
    std::vector<uint16_t> pixels(300 * 200);
    for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = uint16_t(i * 7 % 16384);
    std::string input = write_kavio(scratch, 300, 200, pixels);
    // Input and output are one path, so the pixels must not be lost to the new file before they
    // have been read: emptying the output on opening it would destroy the samples compared below.
    Run_Result run = run_veltra({input, input, "0", "0", "16"});
    EXPECT_EQ(run.status, 0) << run.err;
    Tiff_Image image = read_with_libtiff(input);
    EXPECT_EQ(image.problems, "");
    EXPECT_EQ(image.samples, pixels);
}

// A full disk, met at each part of the file: the header (written first), the
// description, the strips, the strip arrays, the directory. 2048 x 40 at 16
// bits: description to 44, strips of 8192 bytes to 163884, arrays to 164044,
// directory to 164194. 2048 x 1024 goes out in several blocks: its directory
// ends at 4198594.
struct Full_Disk_Case {
    const char *name;
    int16_t height;
    // The largest size, in bytes, a file may reach in the child; a write beyond it fails, which
    // stands in for the full disk.
    rlim_t limit;
};

void PrintTo(const Full_Disk_Case &c, std::ostream *os)
{
    *os << c.name;
}

class FullDisk : public testing::TestWithParam<Full_Disk_Case> {};

// A file cut short leaves nothing new, and an old output as it was. The
// limit's SIGXFSZ is left at its default: the program must not die of it.
TEST_P(FullDisk, NoFileAndNoStore)
{
    const Full_Disk_Case &c = GetParam();
    Scratch scratch;
    std::vector<uint16_t> pixels(2048 * std::size_t(c.height), 1234);
    std::string input = write_kavio(scratch, 2048, c.height, pixels);
    std::string fresh = scratch.path("fresh.tif"), existing = scratch.path("existing.tif");
    ASSERT_TRUE(write_file(existing, {'o', 'l', 'd'}));
    Start_Options limits;
    limits.file_size = c.limit;
    for (const std::string &output : {fresh, existing}) {
        Run_Result run = run_veltra({input, output, "0", "0", "16"}, limits);
        EXPECT_EQ(run.status, 1);
        // The range is printed before the write fails, so the report is complete in each case. All
        // pixels are 1234, hence the same number twice.
        EXPECT_EQ(run.out, report16(2048, c.height, 1234, 1234));
        EXPECT_EQ(run.err, output + " : file not stored.\n");
    }
    EXPECT_FALSE(file_exists(fresh));
    EXPECT_EQ(read_text(existing), "old");
}

// Each limit falls inside the part its case is named for. At height 40 the strip arrays have 20
// entries of 4 bytes each: offsets from 163884 to 163964, byte counts from there to 164044, so
// 163885 cuts the first and 164000 the second. The two last-byte cases are one below the full
// sizes, 164194 and 4198594. A change to the description's length or the strip size moves these
// points.
INSTANTIATE_TEST_SUITE_P(Points, FullDisk,
                         testing::Values(Full_Disk_Case{"Nothing", 40, 0}, Full_Disk_Case{"Header", 40, 4},
                                         Full_Disk_Case{"Description", 40, 20}, Full_Disk_Case{"FirstStrip", 40, 44},
                                         Full_Disk_Case{"Strips", 40, 9000}, Full_Disk_Case{"Offsets", 40, 163885},
                                         Full_Disk_Case{"ByteCounts", 40, 164000},
                                         Full_Disk_Case{"Directory", 40, 164100},
                                         Full_Disk_Case{"LastByte", 40, 164193},
                                         Full_Disk_Case{"LargeFirstBlock", 1024, 1000},
                                         Full_Disk_Case{"LargeStrips", 1024, 3000000},
                                         Full_Disk_Case{"LargeLastByte", 1024, 4198593}),
                         case_name<Full_Disk_Case>);

TEST(FullDiskEdge, ExactlyTheFileSizeIsEnough)
{
    Scratch scratch;
    // The counterpart of the LastByte and LargeLastByte cases: one byte more and the same frames
    // must be stored. It also shows that the writer never needs the file to be longer than its
    // final size, not even for a moment.
    for (auto [height, size] : {std::pair<int16_t, rlim_t>{40, 164194}, {1024, 4198594}}) {
        std::vector<uint16_t> pixels(2048 * std::size_t(height), 1234);
        std::string input = write_kavio(scratch, 2048, height, pixels), output = scratch.path("out.tif");
        Start_Options limits;
        limits.file_size = size;
        Run_Result run = run_veltra({input, output, "0", "0", "16"}, limits);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(read_bytes(output).size(), size);
    }
}

// A 100-byte file claiming 2 GiB of pixels, far above the limit: read from a
// file, through a pipe, and as its own output.
TEST(MemoryLimit, HugeClaimInASmallFileNeedsNoMemoryForTheClaim)
{
#ifdef VELTRA_SANITIZED
    GTEST_SKIP() << "address-space limits do not work under the sanitizers";
#endif
    Scratch scratch;
    Kavio_Fixture f;
    f.width = 32767;
    f.height = 32767;
    std::vector<unsigned char> bytes = kavio_header_bytes(f);
    // The header claims 32767 x 32767 samples of 2 bytes, 2147352578 bytes, while the file ends at
    // 100. A reader that reserved the claimed size first would fail on memory under the 256 MiB
    // limit, not on the short data.
    bytes.resize(100, 0x22);
    std::string input = scratch.path("claim.kav"), fifo = scratch.path("fifo");
    ASSERT_TRUE(write_file(input, bytes));
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Start_Options limits;
    limits.address_space = 256u << 20;
    for (const auto &[from, to] : {std::pair{input, scratch.path("out.tif")}, {input, input}, {fifo, scratch.path("out.tif")}}) {
        Running running = start_veltra({from, to, "0", "0", "16"}, limits);
        if (from == fifo) {
            // Opening for writing waits for the reader, so the program is already running by now.
            // Closing the end afterwards is what tells it that no more data will come; left open,
            // the program would wait for ever.
            int fd = open(fifo.c_str(), O_WRONLY);
            ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
            close(fd);
        }
        Run_Result run = finish_veltra(running);
        EXPECT_EQ(run.status, 255) << from << " to " << to;
        // 18 whole samples were there: 36 of the 100 bytes are pixel data, behind 64 bytes of
        // header. The count is the same for a file and a pipe.
        EXPECT_EQ(run.err, " Error reading " + from + " at 18\nFile name = " + from + "\n");
    }
    // The second run named the input as its output too, and its failure must leave those 100 bytes
    // as they were.
    EXPECT_EQ(read_bytes(input), bytes);
}

// The mapped input and the output's block fit well within the limit.
TEST(MemoryLimit, LargeImageUnderALimitIsStoredWhole)
{
#ifdef VELTRA_SANITIZED
    GTEST_SKIP() << "address-space limits do not work under the sanitizers";
#endif
    Scratch scratch;
    std::vector<uint16_t> pixels(4000 * 4000);
    for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = uint16_t(i * 7 % 16384);
    std::string input = write_kavio(scratch, 4000, 4000, pixels), output = scratch.path("out.tif");
    Start_Options limits;
    // 64 MiB has room for the 32000000 bytes of pixels once, but not for a second whole copy
    // beside them together with the program itself.
    limits.address_space = 64u << 20; // the image is 32 MB
    Run_Result run = run_veltra({input, output, "0", "0", "16"}, limits);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_with_libtiff(output).samples, pixels);
}

// Devices made in the scratch folder: the null device takes the file, the
// full device refuses it; both stay devices.
TEST(DeviceOutput, NullAndFull)
{
#ifndef __linux__
    GTEST_SKIP() << "the numbers of the null and full devices are Linux's";
#endif
    Scratch scratch;
    std::string null_device = scratch.path("null"), full_device = scratch.path("full");
    // Making device nodes usually takes root's rights, so an ordinary user's run skips here and
    // does not fail. Major 1 with minor 3 is Linux's null device, with minor 7 its full device,
    // where every write fails with ENOSPC.
    if (mknod(null_device.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0 ||
        mknod(full_device.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0)
        GTEST_SKIP() << "cannot make device nodes here";
    std::string input = write_kavio(scratch, 3, 2, example);

    Run_Result to_null = run_veltra({input, null_device, "0", "0", "16"});
    EXPECT_EQ(to_null.status, 0);
    EXPECT_EQ(to_null.out, report16(3, 2, 16383, 0) + "Store " + null_device + "\n");

    Run_Result to_full = run_veltra({input, full_device, "0", "0", "16"});
    EXPECT_EQ(to_full.status, 1);
    EXPECT_EQ(to_full.err, full_device + " : file not stored.\n");

    struct stat status;
    for (const std::string &device : {null_device, full_device}) {
        // A program that stored by renaming a finished file over the path would leave a regular
        // file here, with the device gone; so outputs like these have to be written directly.
        ASSERT_EQ(stat(device.c_str(), &status), 0);
        EXPECT_TRUE(S_ISCHR(status.st_mode)) << device;
    }
}

} // namespace

namespace {

TEST(FaultOutput, ExistingDirectory)
{
    Scratch scratch;
    std::string input = write_kavio(scratch, 3, 2, example), output = scratch.path("folder");
    ASSERT_EQ(mkdir(output.c_str(), 0700), 0);
    Run_Result run = run_veltra({input, output, "0", "0", "16"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, output + " : file not stored.\n");
    struct stat status;
    ASSERT_EQ(stat(output.c_str(), &status), 0);
    // The folder is empty, so a program that removed the old output first could have taken it
    // away; it must still be there.
    EXPECT_TRUE(S_ISDIR(status.st_mode));
}

// Root may write anywhere, so as root the program is run as the user nobody.
TEST(FaultOutput, ReadOnlyDirectory)
{
    Scratch scratch;
    std::string input = write_kavio(scratch, 3, 2, example), folder = scratch.path("locked");
    // Others need to enter the scratch folder: the program may run as nobody, and without this it
    // would fail to reach the input, not to write the output.
    ASSERT_EQ(chmod(scratch.path("").c_str(), 0755), 0);
    if (geteuid() == 0 && !reachable_by_nobody(scratch.path("")))
        GTEST_SKIP() << "the user nobody cannot reach " << scratch.path("") << " (no folder here that all may enter)";
    ASSERT_EQ(mkdir(folder.c_str(), 0555), 0);
    std::string output = folder + "/out.tif";
    Start_Options unprivileged;
    unprivileged.unprivileged = true;
    Run_Result run = run_veltra({input, output, "0", "0", "16"}, unprivileged);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, output + " : file not stored.\n");
    EXPECT_FALSE(file_exists(output));
}

TEST(FaultInput, DirectoryAndEmptyFile)
{
    Scratch scratch;
    std::string folder = scratch.path("folder"), empty = scratch.path("empty.kav");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_TRUE(write_file(empty, {}));
    // A folder can be opened for reading and fails only when read, so it ends like the empty file,
    // as a header cut short with -1, and not with the -10 of an input that cannot be opened.
    for (const std::string &input : {folder, empty}) {
        Run_Result run = run_veltra({input, scratch.path("out.tif"), "0", "0", "16"});
        EXPECT_EQ(run.status, 255);
        EXPECT_EQ(run.out, "something wrong -- return value is -1");
        EXPECT_EQ(run.err, "EOF in " + input + " (header)\n");
        EXPECT_FALSE(file_exists(scratch.path("out.tif")));
    }
}

// 1.4 MB: more than the first buffer a pipe is read into (1 MiB).
TEST(FaultInput, FifoFedByAnotherProcess)
{
    Scratch scratch;
    std::vector<uint16_t> pixels(1000 * 700);
    for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = uint16_t(i * 13 % 16384);
    std::string file = write_kavio(scratch, 1000, 700, pixels), fifo = scratch.path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The feeder has to be a process of its own: run_veltra returns only when the program is done,
    // and writing 1.4 MB into a pipe blocks until someone reads it.
    pid_t feeder = fork();
    if (feeder == 0) {
        std::vector<unsigned char> bytes = read_bytes(file);
        int fd = open(fifo.c_str(), O_WRONLY);
        for (std::size_t at = 0; fd >= 0 && at < bytes.size();) {
            // Small pieces, so that the reader sees the data arrive in parts.
            ssize_t n = write(fd, bytes.data() + at, std::min<std::size_t>(bytes.size() - at, 1000));
            if (n <= 0)
                _exit(1);
            at += std::size_t(n);
        }
        // _exit leaves at once, without the exit handlers and buffered output the child inherited
        // from the test program. It also closes the pipe, which is the end of the input for the
        // reader.
        _exit(0);
    }
    std::string output = scratch.path("out.tif");
    Run_Result run = run_veltra({fifo, output, "0", "0", "16"});
    int status = 0;
    waitpid(feeder, &status, 0);
    EXPECT_EQ(run.status, 0) << run.err;
    Tiff_Image image = read_with_libtiff(output);
    EXPECT_EQ(image.problems, "");
    EXPECT_EQ(image.samples, pixels);
}

TEST(FaultMemory, ImageLargerThanTheMemoryLimit)
{
#ifdef VELTRA_SANITIZED
    GTEST_SKIP() << "address-space limits do not work under the sanitizers";
#endif
    Scratch scratch;
    std::vector<uint16_t> pixels(6000 * 6000, 77);
    std::string input = write_kavio(scratch, 6000, 6000, pixels), output = scratch.path("out.tif");
    Start_Options limits;
    // 6000 x 6000 samples of 2 bytes are 72000000 bytes, above the limit of 50331648, so the
    // pixels cannot be held even once. The run has to end with the reader's -12 and its message,
    // not with a crash.
    limits.address_space = 48u << 20; // the image alone is 69 MiB
    Run_Result run = run_veltra({input, output, "0", "0", "16"}, limits);
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out, "something wrong -- return value is -12");
    EXPECT_EQ(run.err, "Cannot allocate memory (Kavio_Frame.pixels)\nFile name = " + input + "\n");
    EXPECT_FALSE(file_exists(output));
}

} // namespace
