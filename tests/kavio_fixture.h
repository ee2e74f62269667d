// SPDX-License-Identifier: MIT
// Makes Kavio image files for the tests, the benchmark and the sample.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Kavio_Fixture {
    char magic[2] = {'I', 'M'};
    int32_t comment_length = -1; // what the header claims; -1: the comment's own length
    int16_t width = 0;
    int16_t height = 0;
    std::string comment;
    std::vector<uint16_t> pixels; // stored as given, little-endian; need not match the size
};

// The 64-byte header and the comment.
std::vector<unsigned char> kavio_header_bytes(const Kavio_Fixture &fixture);

// Header, comment and pixels.
std::vector<unsigned char> kavio_file_bytes(const Kavio_Fixture &fixture);

void append_u16le(std::vector<unsigned char> &bytes, uint16_t value);

bool write_file(const std::string &path, const std::vector<unsigned char> &bytes);

// Pixel values of a named pattern: "gradient", "rings", "random" (seeded,
// so reproducible), "constant:V", or "values:A,B,..." repeated. Values lie in
// 0..highest except for the two listed forms, which are taken as given.
// Returns false for a name it does not know.
bool pattern_row(const std::string &pattern, int32_t width, int32_t height, int32_t y, uint16_t highest,
                 std::vector<uint16_t> &row);
