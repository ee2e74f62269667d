// SPDX-License-Identifier: MIT
// make_kavio OUTPUT WIDTH HEIGHT [options]
//
// Writes a Kavio image file, on purpose damaged if asked:
//   --pattern P         pixel values (gradient, rings, random, constant:V,
//                       values:A,B,...); default gradient
//   --highest N         largest value of a pattern; default 16383
//   --comment TEXT      the comment
//   --comment-length N  the comment length the header claims
//   --magic XY          the first two bytes; default IM
//   --cut N             leave the last N bytes out
//   --trailing N        append N bytes behind the pixels
#include "kavio_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

static int usage()
{
    std::fputs("usage: make_kavio OUTPUT WIDTH HEIGHT [--pattern P] [--highest N] [--comment TEXT]\n"
               "       [--comment-length N] [--magic XY] [--cut N] [--trailing N]\n",
               stderr);
    return 2;
}

int main(int argc, char **argv)
{
    if (argc < 4)
        return usage();
    const char *output = argv[1];
    Kavio_Fixture fixture;
    fixture.width = static_cast<int16_t>(std::atoi(argv[2]));
    fixture.height = static_cast<int16_t>(std::atoi(argv[3]));
    std::string pattern = "gradient";
    long highest = 16383, cut = 0, trailing = 0;
    for (int i = 4; i < argc; i += 2) {
        if (i + 1 >= argc)
            return usage();
        std::string option = argv[i];
        const char *value = argv[i + 1];
        if (option == "--pattern")
            pattern = value;
        else if (option == "--highest")
            highest = std::atol(value);
        else if (option == "--comment")
            fixture.comment = value;
        else if (option == "--comment-length")
            fixture.comment_length = std::atoi(value);
        else if (option == "--magic" && std::strlen(value) == 2)
            std::memcpy(fixture.magic, value, 2);
        else if (option == "--cut")
            cut = std::atol(value);
        else if (option == "--trailing")
            trailing = std::atol(value);
        else
            return usage();
    }

    // Row by row, so that large benchmark inputs need little memory.
    std::FILE *file = std::fopen(output, "wb");
    if (!file) {
        std::perror(output);
        return 1;
    }
    std::vector<unsigned char> bytes = kavio_header_bytes(fixture);
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    std::vector<uint16_t> row;
    for (int32_t y = 0; ok && fixture.width > 0 && y < fixture.height; ++y) {
        if (!pattern_row(pattern, fixture.width, fixture.height, y, static_cast<uint16_t>(highest), row)) {
            std::fprintf(stderr, "make_kavio: unknown pattern %s\n", pattern.c_str());
            std::fclose(file);
            return 2;
        }
        bytes.clear();
        for (uint16_t value : row)
            append_u16le(bytes, value);
        ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    }
    for (long i = 0; ok && i < trailing; ++i)
        ok = std::fputc(0xA5, file) != EOF;
    ok = std::fflush(file) == 0 && ok;
    long size = std::ftell(file);
    ok = std::fclose(file) == 0 && ok;
    if (ok && cut > 0)
        ok = truncate(output, cut < size ? size - cut : 0) == 0;
    if (!ok) {
        std::perror(output);
        return 1;
    }
    return 0;
}
