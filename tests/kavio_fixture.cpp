// SPDX-License-Identifier: MIT
#include "kavio_fixture.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

// Builds the bytes of a Kavio file from a fixture, saves bytes to disk and makes up rows of
// pixels. The pixels follow directly on the header and comment, and each 16-bit number goes out
// low byte first whatever the host's order. Sizes, comment length and pixel count are not checked
// against each other, so a fixture can describe a file that contradicts itself. Rows are computed
// one at a time from their arguments, with no state kept between calls.
void append_u16le(std::vector<unsigned char> &bytes, uint16_t value)
{
    bytes.push_back(static_cast<unsigned char>(value));
    bytes.push_back(static_cast<unsigned char>(value >> 8));
}

std::vector<unsigned char> kavio_header_bytes(const Kavio_Fixture &fixture)
{
    std::vector<unsigned char> bytes;
    bytes.push_back(static_cast<unsigned char>(fixture.magic[0]));
    bytes.push_back(static_cast<unsigned char>(fixture.magic[1]));
    // A negative comment_length means the comment's real size; zero or more is written as given,
    // even if the comment differs.
    auto claimed = fixture.comment_length >= 0 ? fixture.comment_length : int32_t(fixture.comment.size());
    append_u16le(bytes, static_cast<uint16_t>(claimed));
    append_u16le(bytes, static_cast<uint16_t>(fixture.width));
    append_u16le(bytes, static_cast<uint16_t>(fixture.height));
    // Eight bytes are out by now; these bring the header to 64, where the comment starts.
    for (int i = 8; i < 64; ++i)
        bytes.push_back(static_cast<unsigned char>(i)); // never read: anything will do
    bytes.insert(bytes.end(), fixture.comment.begin(), fixture.comment.end());
    return bytes;
}

std::vector<unsigned char> kavio_file_bytes(const Kavio_Fixture &fixture)
{
    std::vector<unsigned char> bytes = kavio_header_bytes(fixture);
    for (uint16_t value : fixture.pixels)
        append_u16le(bytes, value);
    return bytes;
}

bool write_file(const std::string &path, const std::vector<unsigned char> &bytes)
{
    std::FILE *file = std::fopen(path.c_str(), "wb");
    if (!file)
        return false;
    bool written = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // Closing comes first in the condition so that it happens after a short write too; its result
    // counts because buffered bytes may fail only when flushed.
    return std::fclose(file) == 0 && written;
}

// False means an unknown name or a malformed list of values, and row is then left as width zeros.
bool pattern_row(const std::string &pattern, int32_t width, int32_t height, int32_t y, uint16_t highest,
                 std::vector<uint16_t> &row)
{
    row.assign(std::size_t(width > 0 ? width : 0), 0);
    std::size_t colon = pattern.find(':');
    std::string name = pattern.substr(0, colon);
    std::string argument = colon == std::string::npos ? "" : pattern.substr(colon + 1);
    if (name == "gradient") {
        // The largest x + y, so the last pixel of the last row gets highest: at 3 by 2 with
        // highest 300, span is 3 and the top row reads 0, 100, 200. A single pixel would divide by
        // zero, hence the 1.
        double span = width + height > 2 ? width + height - 2 : 1;
        for (int32_t x = 0; x < width; ++x)
            row[std::size_t(x)] = static_cast<uint16_t>(double(x + y) * highest / span);
    } else if (name == "rings") {
        double cx = width / 2.0, cy = height / 2.0, scale = 24.0 / (width > height ? width : height);
        for (int32_t x = 0; x < width; ++x) {
            double r = std::hypot(x - cx, y - cy) * scale;
            double shade = 0.5 + 0.5 * std::cos(r * r / 4.0) * std::exp(-r / 12.0);
            row[std::size_t(x)] = static_cast<uint16_t>(shade * highest);
        }
    } else if (name == "random") {
        // Seeded from y alone, so a row comes out the same in whatever order rows are asked for.
        uint64_t state = 0x9E3779B97F4A7C15u ^ (uint64_t(y) * 0xBF58476D1CE4E5B9u);
        for (int32_t x = 0; x < width; ++x) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            row[std::size_t(x)] = static_cast<uint16_t>(state % (uint64_t(highest) + 1));
        }
    } else if (name == "constant") {
        for (auto &value : row)
            value = static_cast<uint16_t>(std::strtoul(argument.c_str(), nullptr, 0));
    } else if (name == "values") {
        std::vector<uint16_t> values;
        // Each number must end at a comma or the end of the text: "1,,2" is refused, while "1,2,"
        // passes.
        for (const char *p = argument.c_str(); *p;) {
            char *end;
            unsigned long value = std::strtoul(p, &end, 0);
            if (end == p || (*end && *end != ','))
                return false;
            values.push_back(static_cast<uint16_t>(value));
            p = *end ? end + 1 : end;
        }
        if (values.empty())
            return false;
        // The list runs on across rows: 1,2 at width 3 gives 1 2 1, then 2 1 2.
        for (int32_t x = 0; x < width; ++x)
            row[std::size_t(x)] = values[(std::size_t(y) * std::size_t(width) + std::size_t(x)) % values.size()];
    } else {
        return false;
    }
    return true;
}
