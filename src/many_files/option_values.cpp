// SPDX-License-Identifier: MIT
#include "many_files/option_values.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

bool parse_number(const char *text, long low, long high, long &value)
{
    char *end = nullptr;
    errno = 0;
    long n = std::strtol(text, &end, 10);
    // strtol would also take leading blanks and a '+'.
    bool plain = text[0] == '-' || (text[0] >= '0' && text[0] <= '9');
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

bool parse_length(const char *text, Length &length)
{
    uint64_t digits = 0, scale = 1;
    int count = 0, places = 0;
    bool point = false;
    const char *at = text;
    for (; (*at >= '0' && *at <= '9') || (*at == '.' && !point); ++at) {
        if (*at == '.') {
            point = true;
            continue;
        }
        if (++count > 9 || (point && ++places > 9))
            return false;
        digits = digits * 10 + uint64_t(*at - '0');
        scale *= point ? 10 : 1;
    }
    std::string unit(at);
    uint64_t nanometres = unit == "nm" ? 1 : unit == "mm" ? 1000000 : 1000;
    bool micrometres = unit.empty() || unit == "um" || unit == "\xc2\xb5m" || unit == "\xce\xbcm";
    if (count == 0 || !(micrometres || unit == "nm" || unit == "mm"))
        return false;
    uint64_t numerator = digits * nanometres;
    // Sizes outside this range are no pixel's, and no resolution of 32-bit
    // terms holds them.
    if (numerator * 100 < scale || numerator > uint64_t(1000000000) * scale)
        return false;
    length.numerator = numerator;
    length.denominator = scale;
    return true;
}

bool parse_compression(const char *text, int &level)
{
    long n = default_deflate_level;
    if (std::strncmp(text, "deflate", 7) != 0 || (text[7] != 0 && text[7] != ':'))
        return false;
    if (text[7] == ':' && std::strcmp(text + 8, "huffman") == 0)
        n = huffman_level;
    else if (text[7] == ':' && !parse_number(text + 8, 1, 12, n))
        return false;
    level = int(n);
    return true;
}

bool parse_percent(const char *text, double &value)
{
    char *end = nullptr;
    double percent = std::strtod(text, &end);
    bool plain = (text[0] >= '0' && text[0] <= '9') || text[0] == '.';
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
    if (!plain || errno != 0 || end == text || *end != 0 || !(seconds >= 0 && seconds <= 366 * 86400.0))
        return false;
    value = seconds;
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
