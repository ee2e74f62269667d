// SPDX-License-Identifier: MIT
// The judgement's inflater against zlib itself, the inflater of the readers
// it stands for: every stream our coders and libdeflate's levels make, and
// every one of them with a bit flipped, is taken by both or by neither, to
// the same bytes.
#include "coders/huffman_deflate.h"
#include "coders/strict_inflate.h"
#include "tiff/tiff_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <zlib.h>

#if __has_include(<libdeflate.h>)
#include <libdeflate.h>

namespace {

// As a reader of a strip takes it: one whole stream of exactly the strip's
// bytes, with nothing behind it.
bool zlib_takes(const std::vector<unsigned char> &stream, std::size_t expected, std::vector<unsigned char> &out)
{
    out.assign(expected + 1, 0);
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return false;
    z.next_in = const_cast<unsigned char *>(stream.data());
    z.avail_in = uInt(stream.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    int result = inflate(&z, Z_FINISH);
    bool whole = result == Z_STREAM_END && z.avail_in == 0 && z.total_out == expected;
    inflateEnd(&z);
    out.resize(expected);
    return whole;
}

bool ours_takes(const std::vector<unsigned char> &stream, std::size_t expected, std::vector<unsigned char> &out)
{
    out.assign(expected, 0);
    Zlib_Inflater *inflater = new_zlib_inflater();
    bool whole = inflater && zlib_inflate(inflater, stream.data(), stream.size(), out.data(), expected);
    free_zlib_inflater(inflater);
    return whole;
}

std::vector<unsigned char> compressed(const std::vector<unsigned char> &bytes, int level)
{
    std::vector<unsigned char> packed;
    if (level == huffman_level) {
        packed.resize(huffman_zlib_bound(bytes.size()));
        packed.resize(huffman_zlib_compress(bytes.data(), bytes.size(), packed.data(), packed.size()));
    } else {
        libdeflate_compressor *compressor = libdeflate_alloc_compressor(level);
        packed.resize(libdeflate_zlib_compress_bound(compressor, bytes.size()));
        packed.resize(libdeflate_zlib_compress(compressor, bytes.data(), bytes.size(), packed.data(), packed.size()));
        libdeflate_free_compressor(compressor);
    }
    return packed;
}

// Samples of a few kinds: camera noise, repeats near and far, repeats of
// each short length, a constant, random bytes (stored blocks), a few bytes
// (a fixed code).
std::vector<std::vector<unsigned char>> samples()
{
    std::mt19937 random(11);
    std::vector<std::vector<unsigned char>> all;
    std::vector<unsigned char> noise(20000), repeats(40000), constant(3000, 7), bytes(5000);
    std::normal_distribution<double> shot(100, 10);
    for (auto &b : noise)
        b = uint8_t(std::max(0.0, std::min(255.0, shot(random))));
    for (std::size_t i = 0; i < repeats.size(); ++i)
        repeats[i] = i < 300 ? uint8_t(random()) : repeats[i - (i % 7 == 0 ? 300 : 32000 > i ? 1 : 32000)];
    for (auto &b : bytes)
        b = uint8_t(random());
    // Repeats of each length from 12 to 21, whose length codes carry one
    // or two extra bits, each cut off by new bytes.
    std::vector<unsigned char> lengths;
    for (int i = 0; i < 64; ++i)
        lengths.push_back(uint8_t(random()));
    for (int round = 0; round < 20; ++round) {
        for (std::size_t length = 12; length <= 21; ++length) {
            std::size_t from = lengths.size() - 64 + random() % 32;
            for (std::size_t k = 0; k < length; ++k)
                lengths.push_back(lengths[from + k]);
            for (int k = 0; k < 3; ++k)
                lengths.push_back(uint8_t(random()));
        }
    }
    all = {noise, repeats, constant, bytes, lengths, {1, 2, 3}, {}};
    return all;
}

TEST(StrictInflate, TakesWhatZlibTakesAndRefusesWhatItRefuses)
{
    if (!deflate_built())
        GTEST_SKIP() << "this build has no compression";
    std::size_t streams = 0, refused = 0;
    for (const std::vector<unsigned char> &bytes : samples()) {
        for (int level : {huffman_level, 1, 6, 9, 12}) {
            std::vector<unsigned char> stream = compressed(bytes, level), ours, theirs;
            ASSERT_FALSE(stream.empty());
            ASSERT_TRUE(ours_takes(stream, bytes.size(), ours)) << "level " << level;
            EXPECT_TRUE(ours == bytes);
            // Every bit of the first 64 bytes (the header and the codes),
            // and of every 97th byte after them.
            for (std::size_t at = 0; at < stream.size(); at += at < 64 ? 1 : 97) {
                for (int bit = 0; bit < 8; ++bit) {
                    std::vector<unsigned char> flipped = stream;
                    flipped[at] = uint8_t(flipped[at] ^ (1 << bit));
                    bool zlib = zlib_takes(flipped, bytes.size(), theirs);
                    bool strict = ours_takes(flipped, bytes.size(), ours);
                    ++streams;
                    refused += zlib ? 0 : 1;
                    ASSERT_EQ(strict, zlib) << "level " << level << ", " << bytes.size() << " bytes, byte " << at
                                            << " bit " << bit;
                    if (zlib) {
                        EXPECT_TRUE(ours == theirs);
                    }
                }
            }
            // Cut short, or a byte behind the stream.
            for (std::size_t size : {stream.size() - 1, stream.size() / 2, std::size_t(2)}) {
                std::vector<unsigned char> cut(stream.begin(), stream.begin() + std::ptrdiff_t(size));
                EXPECT_FALSE(ours_takes(cut, bytes.size(), ours)) << size;
            }
            std::vector<unsigned char> longer = stream;
            longer.push_back(0);
            EXPECT_FALSE(ours_takes(longer, bytes.size(), ours));
            EXPECT_FALSE(ours_takes(stream, bytes.size() + 1, ours));
        }
    }
    EXPECT_GT(refused, streams / 4) << "the flips are to damage many streams";
}

// A stream libdeflate takes and zlib refuses, as a flipped bit made one in a
// strip of 2 x 257 8-bit samples at level 7 (its literal/length code left
// incomplete): refused here too.
TEST(StrictInflate, RefusesTheStreamLibdeflateTakes)
{
    if (!deflate_built())
        GTEST_SKIP() << "this build has no compression";
    std::vector<unsigned char> stream = {0x78, 0x9c, 0x63, 0xb0, 0xb7, 0xaf, 0xaf, 0xdf, 0xbf, 0xff, 0xdf,
                                         0xbf, 0xff, 0xa3, 0x60, 0x64, 0x02, 0x00, 0x1c, 0x41, 0xfc, 0x0d};
    std::vector<unsigned char> plain, out;
    ASSERT_TRUE(zlib_takes(stream, 514, plain));
    stream[13] ^= 1 << 6;
    libdeflate_decompressor *inflater = libdeflate_alloc_decompressor();
    std::vector<unsigned char> back(514);
    std::size_t got = 0;
    bool libdeflate = libdeflate_zlib_decompress(inflater, stream.data(), stream.size(), back.data(), back.size(),
                                                 &got) == LIBDEFLATE_SUCCESS;
    libdeflate_free_decompressor(inflater);
    EXPECT_TRUE(libdeflate) << "libdeflate takes it (else this case shows nothing)";
    EXPECT_FALSE(zlib_takes(stream, 514, out));
    EXPECT_FALSE(ours_takes(stream, 514, out));
}

} // namespace

#endif
