// SPDX-License-Identifier: MIT
// Inflating a zlib stream by zlib's own rules, for judging a TIFF by what
// its readers would make of it: libdeflate, faster, takes on purpose some
// streams zlib refuses (an incomplete Huffman code among them), which
// tifffile, ImageJ and libtiff, all zlib's, cannot read.
#include "coders/strict_inflate.h"

#include "byte_order.h"
#include "coders/deflate_library.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

namespace {

struct Bits {
    const unsigned char *data;
    std::size_t size, at = 0; // the next byte to take in
    uint64_t held = 0;
    unsigned count = 0;        // bits held
    std::size_t past = 0;      // zero bytes held from beyond the end
};

// At least need bits held (need at most 32); beyond the end, zeros, which a
// code near the end may look at without using them.
inline void fill(Bits &in, unsigned need)
{
    if (in.count >= need)
        return;
    if (in.size - in.at >= 8) {
        // Whole bytes up to 63 bits at once, in one load.
        uint64_t word = read_u64le(in.data + in.at);
        unsigned bytes = (63 - in.count) / 8, end = in.count + 8 * bytes;
        in.held |= (word << in.count) & ((uint64_t(1) << end) - 1);
        in.at += bytes;
        in.count = end;
        return;
    }
    while (in.count < need) {
        uint64_t byte = 0;
        if (in.at < in.size)
            byte = in.data[in.at++];
        else
            ++in.past;
        in.held |= byte << in.count;
        in.count += 8;
    }
}

// Whether more bits were used than the stream has.
bool used_past_end(const Bits &in)
{
    return (in.at + in.past) * 8 - in.count > in.size * 8;
}

uint32_t take(Bits &in, unsigned count)
{
    if (count == 0)
        return 0;
    fill(in, count);
    auto value = uint32_t(in.held & ((uint64_t(1) << count) - 1));
    in.held >>= count;
    in.count -= count;
    return value;
}

// To the next byte boundary: the whole bytes held go back.
void align(Bits &in)
{
    take(in, in.count % 8);
    std::size_t back = in.count / 8, zeros = back < in.past ? back : in.past;
    in.past -= zeros;
    in.at -= back - zeros;
    in.held = 0;
    in.count = 0;
}

constexpr unsigned max_length = 15;
// The first bits of a code look up one small table, which stays in the
// cache; a longer code's last bits one of its own behind it.
constexpr unsigned primary_bits = 10;
constexpr uint16_t link = 0x8000; // an entry that names a table behind

// A canonical Huffman code as tables indexed by the next bits as they
// come: an entry is a symbol and its code's length (0: no code there), or a
// link to the table of the codes that begin so.
struct Code {
    uint16_t primary[1 << primary_bits];
    uint16_t behind[1 << max_length];
    unsigned first = 0;   // the bits the primary table takes
    unsigned longest = 0; // the longest code's
    unsigned rest = 0;    // longest - first: the bits a table behind takes
};

// Builds the code of the lengths as zlib's inflate_table takes it: never
// over-subscribed; complete, but for a literal/length or distance code of
// one symbol (lengths of 1 at most), which may leave half unused.
bool build(Code &code, const uint8_t *lengths, unsigned symbols, bool code_lengths)
{
    unsigned count[max_length + 1] = {};
    for (unsigned s = 0; s < symbols; ++s)
        ++count[lengths[s]];
    code.longest = 0;
    for (unsigned length = 1; length <= max_length; ++length)
        code.longest = count[length] ? length : code.longest;
    int left = 1;
    for (unsigned length = 1; length <= max_length; ++length) {
        left = 2 * left - int(count[length]);
        if (left < 0)
            return false; // over-subscribed
    }
    // No code at all is taken, as zlib takes it: any symbol read is invalid.
    if (code.longest > 0 && left > 0 && (code_lengths || code.longest != 1))
        return false; // incomplete
    code.first = std::min(std::max(code.longest, 1u), primary_bits);
    code.rest = code.longest > code.first ? code.longest - code.first : 0;
    std::memset(code.primary, 0, sizeof code.primary[0] * (std::size_t(1) << code.first));
    // The codes of each length start where the shorter ones end.
    unsigned next[max_length + 1] = {};
    count[0] = 0;
    for (unsigned length = 1, value = 0; length <= max_length; ++length) {
        value = (value + count[length - 1]) << 1;
        next[length] = value;
    }
    unsigned tables = 0;
    for (unsigned s = 0; s < symbols; ++s) {
        unsigned length = lengths[s];
        if (length == 0)
            continue;
        unsigned value = next[length]++, reversed = 0;
        for (unsigned b = 0; b < length; ++b)
            reversed |= ((value >> b) & 1) << (length - 1 - b);
        auto entry = uint16_t(s | length << 9);
        if (length <= code.first) {
            for (unsigned at = reversed; at < (1u << code.first); at += 1u << length)
                code.primary[at] = entry;
            continue;
        }
        uint16_t &start = code.primary[reversed & ((1u << code.first) - 1)];
        if (!(start & link)) {
            start = uint16_t(link | tables++);
            std::memset(code.behind + (std::size_t(start & ~link) << code.rest), 0,
                        sizeof code.behind[0] << code.rest);
        }
        uint16_t *table = code.behind + (std::size_t(start & ~link) << code.rest);
        for (unsigned at = reversed >> code.first; at < (1u << code.rest); at += 1u << (length - code.first))
            table[at] = entry;
    }
    return true;
}

// The next symbol, or -1 where the bits are no code's.
inline int decode(Bits &in, const Code &code)
{
    fill(in, code.longest ? code.longest : 1);
    uint16_t entry = code.primary[in.held & ((uint64_t(1) << code.first) - 1)];
    if (entry & link)
        entry = code.behind[(std::size_t(entry & ~link) << code.rest) +
                            ((in.held >> code.first) & ((uint64_t(1) << code.rest) - 1))];
    unsigned length = entry >> 9;
    if (length == 0)
        return -1;
    in.held >>= length;
    in.count -= length;
    return entry & 0x1FF;
}

constexpr uint16_t length_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t distance_base[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                        193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t distance_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

struct Output {
    unsigned char *data;
    std::size_t size, at = 0;
};

// One block's symbols, up to its end; false at anything zlib refuses, or
// output beyond what was expected.
bool inflate_codes(Bits &in, Output &out, const Code &literals, const Code &distances)
{
    for (;;) {
        int symbol = decode(in, literals);
        if (symbol < 0 || symbol > 285 || (in.past && used_past_end(in)))
            return false;
        if (symbol < 256) {
            if (out.at == out.size)
                return false;
            out.data[out.at++] = uint8_t(symbol);
            continue;
        }
        if (symbol == 256)
            return true;
        unsigned index = unsigned(symbol) - 257;
        std::size_t length = length_base[index] + take(in, length_extra[index]);
        int code = decode(in, distances);
        if (code < 0 || code > 29)
            return false;
        std::size_t distance = distance_base[code] + take(in, distance_extra[code]);
        if ((in.past && used_past_end(in)) || distance > out.at || length > out.size - out.at)
            return false;
        for (std::size_t i = 0; i < length; ++i, ++out.at)
            out.data[out.at] = out.data[out.at - distance];
    }
}

} // namespace

struct Zlib_Inflater {
    Code literals, distances, lengths;
};

namespace {

using Codes = Zlib_Inflater;

// Complete, as zlib builds them: the two literal/length and two distance
// symbols no stream may use are refused when read.
bool fixed_codes(Codes &codes)
{
    uint8_t lengths[320];
    std::memset(lengths, 8, 144);
    std::memset(lengths + 144, 9, 112);
    std::memset(lengths + 256, 7, 24);
    std::memset(lengths + 280, 8, 8);
    std::memset(lengths + 288, 5, 32);
    return build(codes.literals, lengths, 288, false) && build(codes.distances, lengths + 288, 32, false);
}

bool dynamic_codes(Bits &in, Codes &codes)
{
    unsigned literal_count = take(in, 5) + 257, distance_count = take(in, 5) + 1, length_count = take(in, 4) + 4;
    if (literal_count > 286 || distance_count > 30)
        return false;
    static constexpr uint8_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    uint8_t lengths[320] = {};
    for (unsigned i = 0; i < length_count; ++i)
        lengths[order[i]] = uint8_t(take(in, 3));
    if (!build(codes.lengths, lengths, 19, true))
        return false;
    unsigned total = literal_count + distance_count;
    std::memset(lengths, 0, sizeof lengths);
    for (unsigned i = 0; i < total;) {
        int symbol = decode(in, codes.lengths);
        if (symbol < 0 || used_past_end(in))
            return false;
        if (symbol < 16) {
            lengths[i++] = uint8_t(symbol);
            continue;
        }
        if (symbol == 16 && i == 0)
            return false; // a repeat of nothing
        uint8_t value = symbol == 16 ? lengths[i - 1] : 0;
        unsigned repeat = symbol == 16 ? 3 + take(in, 2) : symbol == 17 ? 3 + take(in, 3) : 11 + take(in, 7);
        if (repeat > total - i)
            return false;
        std::memset(lengths + i, value, repeat);
        i += repeat;
    }
    if (lengths[256] == 0)
        return false; // no end of the block
    return build(codes.literals, lengths, literal_count, false) &&
           build(codes.distances, lengths + literal_count, distance_count, false);
}

} // namespace

Zlib_Inflater *new_zlib_inflater()
{
    return new (std::nothrow) Zlib_Inflater;
}

void free_zlib_inflater(Zlib_Inflater *inflater)
{
    delete inflater;
}

bool zlib_inflate(Zlib_Inflater *codes, const unsigned char *data, std::size_t size, unsigned char *out,
                  std::size_t expected)
{
    // The header: deflate, a window of at most 32 KiB, its check, no
    // preset dictionary.
    if (size < 6 || (data[0] & 0x0F) != 8 || (data[0] >> 4) > 7 || (data[0] * 256u + data[1]) % 31 != 0 ||
        (data[1] & 0x20))
        return false;
    Bits in{data + 2, size - 6};
    Output output{out, expected};
    for (bool last = false; !last;) {
        last = take(in, 1) != 0;
        unsigned type = take(in, 2);
        if (used_past_end(in))
            return false;
        if (type == 0) {
            align(in);
            if (in.size - in.at < 4)
                return false;
            unsigned length = read_u16le(in.data + in.at), complement = read_u16le(in.data + in.at + 2);
            in.at += 4;
            if ((length ^ 0xFFFF) != complement || in.size - in.at < length || output.size - output.at < length)
                return false;
            if (length > 0) // out may be null where nothing is expected
                std::memcpy(output.data + output.at, in.data + in.at, length);
            in.at += length;
            output.at += length;
            continue;
        }
        if (type == 3 || !(type == 1 ? fixed_codes(*codes) : dynamic_codes(in, *codes)) ||
            !inflate_codes(in, output, codes->literals, codes->distances))
            return false;
    }
    // What follows the last block in its byte is padding; then the checksum
    // ends the stream, with nothing behind it.
    align(in);
    return in.past == 0 && in.at == in.size && output.at == expected &&
           read_u32be(data + size - 4) == adler32(out, expected);
}
