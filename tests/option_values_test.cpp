// SPDX-License-Identifier: MIT
// The values the options of veltra-batch and veltra-stack take, each read
// on its own.
#include "many_files/option_values.h"

#include <gtest/gtest.h>

#include <utility>

namespace {

// Gives option texts to the parsers and checks both the verdict and the value. A parser returns
// whether it takes the text and hands the value back through reference arguments. Accepted texts,
// many of them at the ends of a range, stand beside near misses: one step too far, a stray sign or
// space, a missing part. Where a table drives the test, the verdict is compared first and the
// value only for a text that is taken. The tests share no state, so their order does not matter.
struct Length_Case {
    const char *text;
    bool taken;
    uint64_t numerator, denominator; // nanometres
};

TEST(OptionValues, Lengths)
{
    // A bare number is in micrometres, so 6.5 is 6500 nm. The micro sign is taken both as U+00B5
    // and as the Greek letter U+03BC. The range includes both its ends, 0.01 nm and 1000 mm. The
    // text .1234567890 is 123.456789 nm, well inside the range, yet its tenth digit gets it
    // refused. The 0, 0 of a refused row is not compared.
    const Length_Case cases[] = {
        {"6.5", true, 6500, 1},           {"6.5um", true, 6500, 1},         {"6.5\xc2\xb5m", true, 6500, 1},
        {"650nm", true, 650, 1},          {"0.0065mm", true, 6500, 1},      {".5", true, 500, 1},
        {"6.5\xce\xbcm", true, 6500, 1},   {"0.01nm", true, 1, 100},         {"1000mm", true, 1000000000, 1},
        {"0.009nm", false, 0, 0},         {"1001mm", false, 0, 0},          {"0.000001nm", false, 0, 0},
        {"999999999mm", false, 0, 0},
        {"1.23456789", true, 123456789, 100000}, {"123456789nm", true, 123456789, 1},
        {".123456789", true, 123456789, 1000000},
        {"1234567890nm", false, 0, 0},    {".1234567890", false, 0, 0},     {"0", false, 0, 0},
        {"0.0", false, 0, 0},             {"", false, 0, 0},                {"5 um", false, 0, 0},
        {"5km", false, 0, 0},             {"-5", false, 0, 0},              {"1.2.3", false, 0, 0},
        {"um", false, 0, 0},              {"+5", false, 0, 0},
    };
    for (const Length_Case &c : cases) {
        Length length;
        ASSERT_EQ(parse_length(c.text, length), c.taken) << c.text;
        // The same length, however the fraction is kept.
        if (c.taken) {
            // Cross products compare fractions that need not be reduced: 1234567890/1000000 would
            // pass for 123456789/100000, since both products are 123456789000000.
            EXPECT_EQ(length.numerator * c.denominator, c.numerator * length.denominator) << c.text;
        }
    }
}

TEST(OptionValues, Magnifications)
{
    struct Case {
        const char *text;
        bool taken;
        double magnification;
    };
    // Both ends, 0.01 and 1000, are taken, in plain decimals only: 1e2 is refused although it
    // would mean 100.
    const Case cases[] = {{"40", true, 40},     {"63", true, 63},        {"0.5", true, 0.5},   {"1.25", true, 1.25},
                          {"0.01", true, 0.01}, {"1000", true, 1000},    {"1000.01", false, 0}, {"0.001", false, 0},
                          {"0", false, 0},      {"0.00", false, 0},      {"", false, 0},       {"40x", false, 0},
                          {"-2", false, 0},     {"1e2", false, 0},       {"4.0.0", false, 0}};
    for (const Case &c : cases) {
        uint64_t numerator = 0, denominator = 0;
        ASSERT_EQ(parse_magnification(c.text, numerator, denominator), c.taken) << c.text;
        if (c.taken) {
            EXPECT_DOUBLE_EQ(double(numerator) / double(denominator), c.magnification) << c.text;
        }
    }
    // Divided exactly, reduced; refused outside 0.01 nm to 1 m, the length
    // then as it was.
    Length camera{6500, 1};
    ASSERT_TRUE(divide_length(camera, 40, 1));
    // 6500 / 40 is 162.5 nm; held as 325/2 it gives 13000 on both sides.
    EXPECT_EQ(camera.numerator * 40, camera.denominator * 6500u);
    Length largest{999999999000000, 1}; // 999999999 mm: the numerator parse_length allows at most
    // Dividing by 1/100 multiplies by 100, so a length already past 1 m moves further out.
    ASSERT_FALSE(divide_length(largest, 1, 100));
    Length smallest{1, 100};
    // 0.01 nm / 2 would be 0.005 nm, below the smallest length.
    ASSERT_FALSE(divide_length(smallest, 2, 1));
    EXPECT_EQ(smallest.numerator, 1u);
    Length huge{999999999000000, 1000000000}; // 999999.999 nm with 9 places: the widest terms
    // 100000/100 is a magnification of 1000. Multiplied out before reducing, the numerator would
    // be 99999999900000000, which 64 bits still hold.
    ASSERT_TRUE(divide_length(huge, 100000, 100));
    EXPECT_DOUBLE_EQ(double(huge.numerator) / double(huge.denominator), 999.999999);
}

TEST(OptionValues, CompressionLevels)
{
    const int none = -1;
    const struct {
        const char *text;
        bool taken;
        int deflate_level; // none: Blosc
        Blosc_Name name;
        int blosc_level;
    } cases[] = {
        {"deflate", true, default_deflate_level, {}, 0},
        {"deflate:huffman", true, huffman_level, {}, 0},
        {"deflate:1", true, 1, {}, 0},
        {"deflate:12", true, 12, {}, 0},
        {"blosc", true, none, Blosc_Name::zstd, 1},
        {"blosc:lz4", true, none, Blosc_Name::lz4, 1},
        {"blosc:zstd:9", true, none, Blosc_Name::zstd, 9},
        {"blosc:lz4:3", true, none, Blosc_Name::lz4, 3},
        {"blosc:5", true, none, Blosc_Name::zstd, 5},
        {"deflate:0", false, 0, {}, 0}, {"deflate:13", false, 0, {}, 0}, {"deflatex", false, 0, {}, 0}, {"deflate:", false, 0, {}, 0}, {"zstd", false, 0, {}, 0},
        {"deflate:+6", false, 0, {}, 0}, {"deflate: 6", false, 0, {}, 0}, {"Deflate", false, 0, {}, 0}, {"blosc:", false, 0, {}, 0}, {"blosc:0", false, 0, {}, 0},
        {"blosc:10", false, 0, {}, 0}, {"blosc:zlib", false, 0, {}, 0}, {"blosc:zstd:", false, 0, {}, 0}, {"blosc:lz4hc", false, 0, {}, 0},
        {"blosc:zstd:1:2", false, 0, {}, 0}, {"blosc:1:zstd", false, 0, {}, 0}, {"bloscx", false, 0, {}, 0}, {"Blosc", false, 0, {}, 0},
    };
    for (const auto &c : cases) {
        Output_Settings settings;
        // A level that no text in the table asks for, so a refused text that wrote one all the
        // same would show.
        settings.compression.level = -7;
        ASSERT_EQ(parse_compression(c.text, settings), c.taken) << c.text;
        // Refusal has to be handled first: refused rows carry deflate_level 0, which is not none,
        // and would otherwise be checked as Deflate.
        if (!c.taken) {
            EXPECT_TRUE(!settings.compression.deflate && !settings.blosc && settings.compression.level == -7) << c.text;
        } else if (c.deflate_level != none) {
            EXPECT_TRUE(settings.compression.deflate && !settings.blosc) << c.text;
            EXPECT_EQ(settings.compression.level, c.deflate_level) << c.text;
        } else {
            // Parts left out have defaults: blosc alone is zstd at level 1, blosc:lz4 is level 1,
            // and blosc:5 is zstd at level 5.
            EXPECT_TRUE(settings.blosc && !settings.compression.deflate) << c.text;
            EXPECT_EQ(settings.blosc_compression.name, c.name) << c.text;
            EXPECT_EQ(settings.blosc_compression.level, c.blosc_level) << c.text;
        }
    }
    uint32_t height = 0, width = 0;
    // Height comes before width; the two differ so that a swap would show.
    EXPECT_TRUE(parse_chunk("512x256", height, width) && height == 512 && width == 256);
    // 0x512 is a height of 0 here, not a hexadecimal number; 1073741825 is one more than 2 to the
    // 30th.
    for (const char *text : {"512", "0x512", "512x0", "x512", "512x", "512X512", "512x512x1", "-1x5", "1073741825x1"})
        EXPECT_FALSE(parse_chunk(text, height, width)) << text;
}

TEST(OptionValues, NumbersCountsShards)
{
    long n = 0;
    // The lower bound itself is taken; 32768 below is one past the upper.
    EXPECT_TRUE(parse_number("-32768", -32768, 32767, n) && n == -32768);
    for (const char *text : {"32768", " 1", "+1", "1.5", "", "0x10", "1e3"})
        EXPECT_FALSE(parse_number(text, -32768, 32767, n)) << text;
    unsigned count = 0;
    EXPECT_TRUE(parse_count("100000", count) && count == 100000);
    EXPECT_FALSE(parse_count("0", count));
    EXPECT_FALSE(parse_count("100001", count));
    unsigned shard = 0, shards = 0;
    // Shards count from 1 up to their total: 2/3 is taken, 0/1 and 3/2 are not.
    EXPECT_TRUE(parse_shard("2/3", shard, shards) && shard == 2 && shards == 3);
    for (const char *text : {"3/2", "0/1", "1", "1/", "/1", "1/2/3", "a/b"})
        EXPECT_FALSE(parse_shard(text, shard, shards)) << text;
}

TEST(OptionValues, Sizes)
{
    // The suffixes are powers of 1024: 20k is 20 * 1024 = 20480.
    const std::pair<const char *, uint64_t> sizes[] = {
        {"1", 1}, {"20k", 20480}, {"20K", 20480}, {"3M", 3u << 20}, {"4G", uint64_t(4) << 30},
        {"2T", uint64_t(2) << 40}, {"1152921504606846976", uint64_t(1) << 60}};
    for (const auto &size : sizes) {
        uint64_t bytes = 0;
        EXPECT_TRUE(parse_size(size.first, bytes) && bytes == size.second) << size.first;
    }
    // 2000000T is about 2.2 * 10^18 bytes. 64 bits could hold that, but it lies above the 2^60
    // accepted before; the twenty nines do not fit at all.
    for (const char *text : {"", "0", "0k", "k", "4X", "4GB", "4 G", "-1", "1.5G", "2000000T", "99999999999999999999"}) {
        uint64_t bytes = 7;
        EXPECT_FALSE(parse_size(text, bytes)) << text;
        EXPECT_EQ(bytes, 7u) << text;
    }
}

TEST(OptionValues, SecondsAndPercentages)
{
    // Starts outside the accepted values, so the 0 compared next must come from the parser.
    double value = -1;
    EXPECT_TRUE(parse_seconds("0", value) && value == 0);
    EXPECT_TRUE(parse_seconds(".25", value) && value == 0.25);
    EXPECT_TRUE(parse_seconds("31622400", value)); // a year of 366 days
    // strtod would accept inf, nan and the leading space, so they need a refusal of their own.
    for (const char *text : {"31622401", "-1", "1s", "", "inf", "nan", " 1"})
        EXPECT_FALSE(parse_seconds(text, value)) << text;
    EXPECT_TRUE(parse_percent("0.35", value) && value == 0.35);
    EXPECT_TRUE(parse_percent("0", value) && value == 0);
    // The range is open at the top: 0 is taken, 100 is not.
    for (const char *text : {"100", "-0.1", "1%", "", "nan"})
        EXPECT_FALSE(parse_percent(text, value)) << text;
}

} // namespace
