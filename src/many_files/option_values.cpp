// SPDX-License-Identifier: MIT
#include "many_files/option_values.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

// Reads option values from text into numbers, and refuses text that is not in the form asked for.
// Counts, chunks, shards and levels of compression all go through parse_number, while lengths and
// magnifications go through read_decimal and stay fractions of whole numbers, so nothing is
// rounded. Results are stored after the checks, so a refused value leaves the caller's as it was;
// parse_shard is the exception, as it may have stored K before N is refused.
bool parse_number(const char *text, long low, long high, long &value)
{
    char *end = nullptr;
    // strtol sets errno on overflow but never clears it, so an old error would make a good number
    // look out of range.
    errno = 0;
    long n = std::strtol(text, &end, 10);
    // strtol would also take leading blanks and a '+'.
    bool plain = text[0] == '-' || (text[0] >= '0' && text[0] <= '9');
    // end == text catches a lone '-', *end catches a tail as in "12x", and errno catches a number
    // too long for a long, which strtol would otherwise return clamped.
    if (!plain || errno != 0 || end == text || *end != 0 || n < low || n > high)
        return false;
    value = n;
    return true;
}

bool parse_count(const char *text, unsigned &value)
{
    long n = 0;
    if (!parse_number(text, 1, 100000, n))
        return false;
    value = unsigned(n);
    return true;
}

namespace {

// Sizes outside 0.01 nm to 1 m are no pixel's, and no resolution of 32-bit
// terms holds them.
bool length_in_range(uint64_t numerator, uint64_t denominator)
{
    // The bounds are compared in whole numbers. Exactly 10^9 nm, or 1 m, passes only without a
    // remainder. At the low end 1/100 passes, as 100 is not below 100, while 1/101 fails.
    uint64_t whole = numerator / denominator;
    bool above = whole > 1000000000 || (whole == 1000000000 && numerator % denominator != 0);
    bool below = numerator < denominator && numerator * 100 < denominator;
    return !above && !below;
}

// A decimal number at the start of text, at most 9 digits and at most
// places of them after the point, as digits / scale: where it ends, or null
// past those limits.
const char *read_decimal(const char *text, int places, uint64_t &digits, uint64_t &scale, int &count)
{
    int after = 0;
    bool point = false;
    const char *at = text;
    for (; (*at >= '0' && *at <= '9') || (*at == '.' && !point); ++at) {
        if (*at == '.') {
            point = true;
            continue;
        }
        // Every digit counts towards the 9, leading and trailing zeros too. The caller starts
        // count at 0 and scale at 1; "2.50" gives digits 250 and scale 100.
        if (++count > 9 || (point && ++after > places))
            return nullptr;
        digits = digits * 10 + uint64_t(*at - '0');
        scale *= point ? 10 : 1;
    }
    // A second point stops the loop as a letter does, so the caller finds it at the returned place
    // and refuses it as a unit.
    return at;
}

uint64_t common_divisor(uint64_t a, uint64_t b)
{
    // Euclid's algorithm: for 65000 and 400 the rests are 200 and then 0, so the result is 200.
    while (b != 0) {
        uint64_t rest = a % b;
        a = b;
        b = rest;
    }
    return a;
}

} // namespace

bool parse_length(const char *text, Length &length)
{
    uint64_t digits = 0, scale = 1;
    int count = 0;
    const char *at = read_decimal(text, 9, digits, scale, count);
    if (!at)
        return false;
    std::string unit(at);
    // An unknown unit also gets 1000 here, and is refused two lines on. The two byte pairs below
    // are the micro sign and the Greek mu in UTF-8.
    uint64_t nanometres = unit == "nm" ? 1 : unit == "mm" ? 1000000 : 1000;
    bool micrometres = unit.empty() || unit == "um" || unit == "\xc2\xb5m" || unit == "\xce\xbcm";
    if (count == 0 || !(micrometres || unit == "nm" || unit == "mm"))
        return false;
    // At most 999999999 times 10^6, so it stays below 10^15. "0.5mm" becomes 5000000 / 10, which
    // is not reduced.
    uint64_t numerator = digits * nanometres;
    if (numerator == 0 || !length_in_range(numerator, scale))
        return false;
    length.numerator = numerator;
    length.denominator = scale;
    return true;
}

bool parse_compression(const char *text, Output_Settings &settings)
{
    long n = default_deflate_level;
    if (std::strncmp(text, "blosc", 5) == 0 && (text[5] == 0 || text[5] == ':')) {
        // blosc, blosc:CNAME, blosc:LEVEL or blosc:CNAME:LEVEL.
        Blosc_Compression blosc;
        const char *at = text + 5;
        // A name matches only when the text ends or a colon follows it, so "lz4x" is no name. For
        // "blosc:lz4:5", at moves on to ":5" and the level is read from there; a name that is not
        // known stays in place and fails as a number.
        for (Blosc_Name name : {Blosc_Name::zstd, Blosc_Name::lz4}) {
            std::size_t length = std::strlen(blosc_name_text(name));
            if (*at == ':' && std::strncmp(at + 1, blosc_name_text(name), length) == 0 &&
                (at[1 + length] == 0 || at[1 + length] == ':')) {
                blosc.name = name;
                at += 1 + length;
            }
        }
        if (*at == ':' && !parse_number(at + 1, 1, 9, n))
            return false;
        blosc.level = *at == ':' ? int(n) : blosc.level;
        settings.blosc = true;
        settings.blosc_compression = blosc;
        // deflate and blosc exclude each other: each branch turns the other off, so the last
        // --compress given decides.
        settings.compression.deflate = false;
        return true;
    }
    if (std::strncmp(text, "deflate", 7) != 0 || (text[7] != 0 && text[7] != ':'))
        return false;
    if (text[7] == ':' && std::strcmp(text + 8, "huffman") == 0)
        n = huffman_level;
    else if (text[7] == ':' && !parse_number(text + 8, 1, 12, n))
        return false;
    settings.compression.deflate = true;
    settings.compression.level = int(n);
    settings.blosc = false;
    return true;
}

bool parse_chunk(const char *text, uint32_t &height, uint32_t &width)
{
    const char *by = std::strchr(text, 'x');
    long h = 0, w = 0;
    // The text splits at the first 'x', and a second one makes the width fail as a number. The
    // upper bound of 2^30 makes both casts to 32 bits exact.
    if (!by || !parse_number(std::string(text, by).c_str(), 1, 1L << 30, h) || !parse_number(by + 1, 1, 1L << 30, w))
        return false;
    height = uint32_t(h);
    width = uint32_t(w);
    return true;
}

bool parse_percent(const char *text, double &value)
{
    char *end = nullptr;
    double percent = std::strtod(text, &end);
    bool plain = (text[0] >= '0' && text[0] <= '9') || text[0] == '.';
    // The range is written as a negated condition so that a NaN, for which every comparison is
    // false, would be refused as well.
    if (!plain || end == text || *end != 0 || !(percent >= 0 && percent < 100))
        return false;
    value = percent;
    return true;
}

bool parse_seconds(const char *text, double &value)
{
    char *end = nullptr;
    errno = 0;
    double seconds = std::strtod(text, &end);
    bool plain = (text[0] >= '0' && text[0] <= '9') || text[0] == '.';
    // The upper limit is 366 days, 31622400 seconds, the number the usage messages give.
    if (!plain || errno != 0 || end == text || *end != 0 || !(seconds >= 0 && seconds <= 366 * 86400.0))
        return false;
    value = seconds;
    return true;
}

bool parse_size(const char *text, uint64_t &bytes)
{
    uint64_t value = 0;
    const char *at = text;
    for (; *at >= '0' && *at <= '9'; ++at) {
        // Tested before the multiplication: ten times 2^60 plus a digit still fits 64 bits, so
        // value cannot wrap here.
        if (value > (uint64_t(1) << 60))
            return false;
        value = value * 10 + uint64_t(*at - '0');
    }
    const char *units = "kMGT";
    // The test of *at is needed, since strchr given a NUL finds the string's own end and would
    // report a unit where there is none.
    const char *unit = *at ? std::strchr(units, *at == 'K' ? 'k' : *at) : nullptr;
    if (at == text || (*at && (!unit || at[1] != 0)))
        return false;
    // Multiplies once for each unit up to the one given: "4G" passes k, M and G, and becomes 4 x
    // 1024^3 = 4294967296.
    for (const char *u = units; unit && u <= unit; ++u)
        value = value > (uint64_t(1) << 60) ? 0 : value * 1024;
    if (value == 0 || value > (uint64_t(1) << 60))
        return false;
    bytes = value;
    return true;
}

bool parse_shard(const char *text, unsigned &shard, unsigned &shards)
{
    const char *slash = std::strchr(text, '/');
    if (!slash)
        return false;
    std::string k(text, slash);
    return parse_count(k.c_str(), shard) && parse_count(slash + 1, shards) && shard <= shards;
}

bool parse_magnification(const char *text, uint64_t &numerator, uint64_t &denominator)
{
    uint64_t digits = 0, scale = 1;
    int count = 0;
    const char *at = read_decimal(text, 2, digits, scale, count);
    if (!at)
        return false;
    // From 0.01 to 1000 (a lens, with any relay optics).
    if (*at != 0 || count == 0 || digits == 0 || digits > 1000 * scale)
        return false;
    numerator = digits;
    denominator = scale;
    return true;
}

bool divide_length(Length &length, uint64_t numerator, uint64_t denominator)
{
    // Kept exact: at most 10^15 nm times 100, and 10^9 times 10^5.
    uint64_t top = length.numerator * denominator, bottom = length.denominator * numerator;
    uint64_t common = common_divisor(top, bottom);
    if (!length_in_range(top / common, bottom / common))
        return false;
    length.numerator = top / common;
    length.denominator = bottom / common;
    return true;
}
