// SPDX-License-Identifier: MIT
#include "coders/huffman_deflate.h"
#include "tiff/tiff_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#if __has_include(<libdeflate.h>)
#include <libdeflate.h>

namespace {

// Packs generated byte patterns with the zlib coder and has libdeflate unpack them, so that an
// error shared by a coder and its own decoder cannot hide. Each table row gives a size, a function
// that makes the byte at an index, and whether the stream must come out smaller. The one test body
// fills, packs, checks the sizes and the refusal of a short buffer, then inflates and compares.
struct Coder_Case {
    const char *name;
    std::size_t size;
    std::function<uint8_t(std::size_t, std::mt19937 &)> byte;
    bool smaller; // than the bytes themselves
};

// GoogleTest finds this by the argument's type and prints a row by name and size instead of its
// raw bytes.
void PrintTo(const Coder_Case &c, std::ostream *os)
{
    *os << c.name << " of " << c.size;
}

class HuffmanCoder : public testing::TestWithParam<Coder_Case> {};

// libdeflate's inflater, not ours, takes every stream back to the bytes,
// its checksum included.
TEST_P(HuffmanCoder, InflatesToTheBytes)
{
    if (!deflate_built())
        GTEST_SKIP() << "this build has no compression";
    const Coder_Case &c = GetParam();
    std::mt19937 random(7);
    std::vector<unsigned char> bytes(c.size);
    // With size 0 the loop does not run, which is why the "nothing" row can carry a null function;
    // calling it would throw.
    for (std::size_t i = 0; i < c.size; ++i)
        bytes[i] = c.byte(i, random);
    std::vector<unsigned char> packed(huffman_zlib_bound(c.size));
    std::size_t size = huffman_zlib_compress(bytes.data(), bytes.size(), packed.data(), packed.size());
    ASSERT_GT(size, 0u);
    ASSERT_LE(size, packed.size() - 8);
    EXPECT_EQ(size < c.size, c.smaller) << size;
    // A buffer one byte short of the bound is refused with 0, even where the stream itself would
    // fit. The call comes before the inflater reads packed, so a refusal must also leave the first
    // stream's bytes as they were.
    EXPECT_EQ(huffman_zlib_compress(bytes.data(), bytes.size(), packed.data(), packed.size() - 1), 0u);

    libdeflate_decompressor *inflater = libdeflate_alloc_decompressor();
    // One byte of room too many lets an overlong result show as a wrong length in got, and gives
    // the empty row a real buffer.
    std::vector<unsigned char> back(c.size + 1);
    std::size_t got = 0;
    auto result = libdeflate_zlib_decompress(inflater, packed.data(), size, back.data(), back.size(), &got);
    libdeflate_free_decompressor(inflater);
    ASSERT_EQ(result, LIBDEFLATE_SUCCESS);
    back.resize(got);
    EXPECT_TRUE(back == bytes);
}

// Counts 1, 2, 3, 5, ... (the block's end adds a 1): an unlimited code
// would be 20 bits deep.
uint8_t fibonacci_byte(std::size_t i)
{
    std::size_t a = 1, b = 2, sum = 0;
    // Symbol 0 covers index 0, symbol 1 indices 1 and 2, symbol 2 indices 3 to 5. The twenty
    // counts add up to 28655, the size of the table's row. Deflate allows codes of 15 bits at
    // most, so this input makes the coder limit its lengths.
    for (uint8_t symbol = 0;; ++symbol) {
        sum += a;
        if (i < sum || symbol == 19)
            return symbol;
        std::size_t next = a + b;
        a = b;
        b = next;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, HuffmanCoder,
    testing::Values(Coder_Case{"nothing", 0, nullptr, false},
                    Coder_Case{"one byte", 1, [](std::size_t, std::mt19937 &) { return uint8_t(9); }, false},
                    Coder_Case{"zeros", 65536, [](std::size_t, std::mt19937 &) { return uint8_t(0); }, true},
                    // Random bytes would grow coded: stored blocks, one of 65535 bytes and one more.
                    Coder_Case{"random", 65536, [](std::size_t, std::mt19937 &r) { return uint8_t(r()); }, false},
                    Coder_Case{"random", 200000, [](std::size_t, std::mt19937 &r) { return uint8_t(r()); }, false},
                    // As the predictor leaves a dim frame's 16-bit samples.
                    Coder_Case{"differences", 65536,
                               [](std::size_t i, std::mt19937 &r) {
                                   // The cast comes before the subtraction, since unsigned
                                   // arithmetic would wrap; d runs from -20 to 20.
                                   int d = int(r() % 41) - 20;
                                   return uint8_t(i % 2 ? d & 0xFF : (d < 0 ? 0xFF : 0));
                               },
                               true},
                    Coder_Case{"fibonacci", 28655, [](std::size_t i, std::mt19937 &) { return fibonacci_byte(i); },
                               true},
                    Coder_Case{"two values", 1000, [](std::size_t i, std::mt19937 &) { return uint8_t(i % 3 ? 0 : 255); },
                               true}),
    [](const testing::TestParamInfo<Coder_Case> &test) {
        // Two rows are called "random", so the size keeps the test names unique; spaces are
        // replaced because a test name may not hold them.
        std::string name = std::string(test.param.name) + "_" + std::to_string(test.param.size);
        for (char &c : name)
            c = c == ' ' ? '_' : c;
        return name;
    });

} // namespace
#endif
