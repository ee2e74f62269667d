// SPDX-License-Identifier: MIT
#include "coders/crc32c.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// The check value of CRC-32C and RFC 3720's examples; the processor's
// instruction and the tables give the same, whole or in pieces, at every
// length and alignment.
TEST(Crc32c, KnownValuesEitherWayInPieces)
{
    auto bytes = [](const std::string &text) { return reinterpret_cast<const unsigned char *>(text.data()); };
    EXPECT_EQ(crc32c(bytes("123456789"), 9), 0xE3069283u);
    std::vector<unsigned char> zeros(32, 0), ones(32, 0xFF), rising(32);
    for (std::size_t i = 0; i < rising.size(); ++i)
        rising[i] = static_cast<unsigned char>(i);
    EXPECT_EQ(crc32c(zeros.data(), 32), 0x8A9136AAu);
    EXPECT_EQ(crc32c(ones.data(), 32), 0x62A8AB43u);
    EXPECT_EQ(crc32c(rising.data(), 32), 0x46DD794Eu);
    EXPECT_EQ(crc32c(nullptr, 0), 0u);
    std::vector<unsigned char> data(1000);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 131 + (i >> 3));
    for (std::size_t start : {0, 1, 3, 7}) {
        for (std::size_t size : {0, 1, 7, 8, 9, 63, 500, 993}) {
            uint32_t whole = crc32c_portable(&data[start], size);
            EXPECT_EQ(crc32c(&data[start], size), whole) << start << " " << size;
            uint32_t pieces = crc32c(&data[start], size / 3);
            pieces = crc32c(&data[start + size / 3], size - size / 3, pieces);
            EXPECT_EQ(pieces, whole) << start << " " << size;
        }
    }
}
