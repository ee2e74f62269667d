// SPDX-License-Identifier: MIT
// Deflate of literals alone, in zlib's format: one block per buffer whose
// Huffman code fits that buffer's bytes, and no search for repeats. On a
// camera's samples after the horizontal predictor, noise leaves deflate
// few repeats to find; the code of the bytes' own frequencies is most of
// what it saves, and this finds it several times faster than a search.
#include "coders/huffman_deflate.h"

#include "byte_order.h"
#include "coders/deflate_library.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

constexpr unsigned literal_symbols = 257; // the 256 bytes and the block's end
constexpr unsigned end_of_block = 256;
constexpr unsigned length_symbols = 19;   // of the code that sends the code lengths
constexpr unsigned stored_block_max = 65535;
constexpr std::size_t zlib_head = 2, zlib_tail = 4;

// Huffman code lengths for counts, none above limit; a symbol counted 0
// gets no code. At least two symbols must be counted, so that the code is
// complete, as every inflater accepts. Counts are halved until the lengths
// fit the limit: rare, for buffers of a few dozen KiB.
void code_lengths(const uint32_t *counts, unsigned symbols, unsigned limit, uint8_t *lengths)
{
    uint32_t scaled[literal_symbols];
    std::copy(counts, counts + symbols, scaled);
    for (;;) {
        // Nodes 0..symbols-1 are leaves, the rest joined pairs; the two
        // queues (sorted leaves, joined nodes in order made) give the two
        // smallest each time.
        uint16_t order[literal_symbols];
        unsigned used = 0;
        for (unsigned s = 0; s < symbols; ++s)
            if (scaled[s] > 0)
                order[used++] = uint16_t(s);
        std::sort(order, order + used, [&](uint16_t a, uint16_t b) {
            return scaled[a] != scaled[b] ? scaled[a] < scaled[b] : a < b;
        });
        uint64_t weight[2 * literal_symbols];
        uint16_t parent[2 * literal_symbols];
        for (unsigned i = 0; i < used; ++i)
            weight[i] = scaled[order[i]];
        unsigned leaf = 0, joined = used, made = used;
        auto smallest = [&]() {
            if (leaf < used && (joined == made || weight[leaf] <= weight[joined]))
                return leaf++;
            return joined++;
        };
        while (made < 2 * used - 1) {
            unsigned a = smallest(), b = smallest();
            weight[made] = weight[a] + weight[b];
            parent[a] = parent[b] = uint16_t(made);
            ++made;
        }
        // Depths from the root down: parents are made after their children.
        uint8_t depth[2 * literal_symbols];
        depth[made - 1] = 0;
        unsigned deepest = 0;
        for (unsigned node = made - 1; node-- > 0;) {
            depth[node] = uint8_t(std::min(255, depth[parent[node]] + 1));
            deepest = std::max<unsigned>(deepest, depth[node]);
        }
        if (deepest <= limit) {
            std::fill(lengths, lengths + symbols, uint8_t(0));
            for (unsigned i = 0; i < used; ++i)
                lengths[order[i]] = depth[i];
            return;
        }
        for (unsigned s = 0; s < symbols; ++s)
            scaled[s] = scaled[s] == 0 ? 0 : (scaled[s] + 1) / 2;
    }
}

// The canonical codes of the lengths, bits reversed: deflate sends a
// code's top bit first into a stream filled from each byte's low bit.
void canonical_codes(const uint8_t *lengths, unsigned symbols, uint16_t *codes)
{
    unsigned count[16] = {}, next[16] = {};
    for (unsigned s = 0; s < symbols; ++s)
        ++count[lengths[s]];
    count[0] = 0;
    for (unsigned bits = 1, code = 0; bits < 16; ++bits) {
        code = (code + count[bits - 1]) << 1;
        next[bits] = code;
    }
    for (unsigned s = 0; s < symbols; ++s) {
        unsigned length = lengths[s], code = length ? next[length]++ : 0, reversed = 0;
        for (unsigned b = 0; b < length; ++b)
            reversed |= ((code >> b) & 1u) << (length - 1 - b);
        codes[s] = uint16_t(reversed);
    }
}

struct Bit_Writer {
    unsigned char *out;
    uint64_t bits = 0;
    unsigned count = 0;
};

inline void put_bits(Bit_Writer &w, uint32_t value, unsigned count)
{
    w.bits |= uint64_t(value) << w.count;
    w.count += count;
}

// Moves the whole bytes gathered to the output; needs 8 bytes of room,
// and fewer than 64 bits gathered.
inline void flush_bits(Bit_Writer &w)
{
    write_u64le(w.out, w.bits);
    w.out += w.count >> 3;
    w.bits >>= w.count & ~7u;
    w.count &= 7;
}

// The block's lengths (257 literal, then 2 distance ones) as the length
// code's symbols: 0 to 15 as they are, 17 and 18 for runs of zeros.
struct Length_Symbols {
    uint8_t symbol[literal_symbols + 2];
    uint8_t extra[literal_symbols + 2];
    unsigned count = 0;
};

Length_Symbols length_symbols_of(const uint8_t *lengths, unsigned total)
{
    Length_Symbols runs;
    for (unsigned i = 0; i < total;) {
        unsigned run = 1;
        while (lengths[i] == 0 && i + run < total && lengths[i + run] == 0 && run < 138)
            ++run;
        if (lengths[i] == 0 && run >= 11) {
            runs.symbol[runs.count] = 18;
            runs.extra[runs.count++] = uint8_t(run - 11);
        } else if (lengths[i] == 0 && run >= 3) {
            runs.symbol[runs.count] = 17;
            runs.extra[runs.count++] = uint8_t(run - 3);
        } else {
            run = 1;
            runs.symbol[runs.count] = lengths[i];
            runs.extra[runs.count++] = 0;
        }
        i += run;
    }
    return runs;
}

constexpr uint8_t length_order[length_symbols] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
constexpr uint8_t extra_bits[length_symbols] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};

// The data as stored blocks, for data the code would not make smaller.
std::size_t put_stored(const unsigned char *data, std::size_t size, unsigned char *out)
{
    unsigned char *at = out;
    std::size_t done = 0;
    do {
        std::size_t part = std::min<std::size_t>(stored_block_max, size - done);
        *at++ = done + part == size ? 1 : 0; // BFINAL, BTYPE 00, on a byte boundary
        at[0] = uint8_t(part);
        at[1] = uint8_t(part >> 8);
        at[2] = uint8_t(~part);
        at[3] = uint8_t(~part >> 8);
        if (part > 0) // an empty buffer may have no address
            std::memcpy(at + 4, data + done, part);
        at += 4 + part;
        done += part;
    } while (done < size);
    return std::size_t(at - out);
}

std::size_t stored_size(std::size_t size)
{
    return size + 5 * std::max<std::size_t>(1, (size + stored_block_max - 1) / stored_block_max);
}

} // namespace

std::size_t huffman_zlib_bound(std::size_t size)
{
    // The stored form, and 8 bytes over for the bit writer's last store.
    return zlib_head + stored_size(size) + zlib_tail + 8;
}

std::size_t huffman_zlib_compress(const unsigned char *data, std::size_t size, unsigned char *out, std::size_t room)
{
    if (room < huffman_zlib_bound(size))
        return 0;
    // Four tables of counts, so that equal bytes in a row do not wait on one
    // another's increments.
    uint32_t tally[4][256] = {};
    std::size_t i = 0;
    for (; i + 4 <= size; i += 4) {
        ++tally[0][data[i]];
        ++tally[1][data[i + 1]];
        ++tally[2][data[i + 2]];
        ++tally[3][data[i + 3]];
    }
    for (; i < size; ++i)
        ++tally[0][data[i]];
    uint32_t counts[literal_symbols];
    for (unsigned b = 0; b < 256; ++b)
        counts[b] = tally[0][b] + tally[1][b] + tally[2][b] + tally[3][b];
    counts[end_of_block] = 1;
    // An empty buffer: a code for a byte besides the block's end, so that
    // the code is complete.
    if (size == 0)
        counts[0] = 1;

    uint8_t lengths[literal_symbols + 2];
    code_lengths(counts, literal_symbols, 15, lengths);
    lengths[literal_symbols] = lengths[literal_symbols + 1] = 1; // two distance codes, never used
    Length_Symbols runs = length_symbols_of(lengths, literal_symbols + 2);
    uint32_t length_counts[length_symbols] = {};
    for (unsigned r = 0; r < runs.count; ++r)
        ++length_counts[runs.symbol[r]];
    if (std::count_if(length_counts, length_counts + length_symbols, [](uint32_t c) { return c > 0; }) < 2)
        ++length_counts[runs.symbol[0] == 0 ? 1 : 0];
    uint8_t length_lengths[length_symbols];
    code_lengths(length_counts, length_symbols, 7, length_lengths);
    uint16_t length_codes[length_symbols];
    canonical_codes(length_lengths, length_symbols, length_codes);
    unsigned sent_lengths = length_symbols;
    while (sent_lengths > 4 && length_lengths[length_order[sent_lengths - 1]] == 0)
        --sent_lengths;

    uint64_t block_bits = 3 + 5 + 5 + 4 + 3 * uint64_t(sent_lengths) + lengths[end_of_block];
    for (unsigned r = 0; r < runs.count; ++r)
        block_bits += length_lengths[runs.symbol[r]] + extra_bits[runs.symbol[r]];
    for (unsigned b = 0; b < 256; ++b)
        block_bits += uint64_t(counts[b]) * lengths[b];

    out[0] = 0x78; // deflate, a 32 KiB window
    out[1] = 0x01; // the fastest kind; 0x7801 is a multiple of 31
    unsigned char *at = out + zlib_head;
    if ((block_bits + 7) / 8 >= stored_size(size)) {
        at += put_stored(data, size, at);
    } else {
        uint16_t codes[literal_symbols];
        canonical_codes(lengths, literal_symbols, codes);
        Bit_Writer w{at};
        put_bits(w, 1 | (2u << 1), 3); // the final block, of a code of its own
        put_bits(w, literal_symbols - 257, 5); // how many literal codes, distance codes, length codes
        put_bits(w, 2 - 1, 5);
        put_bits(w, sent_lengths - 4, 4);
        flush_bits(w);
        for (unsigned s = 0; s < sent_lengths; ++s) {
            put_bits(w, length_lengths[length_order[s]], 3);
            flush_bits(w);
        }
        for (unsigned r = 0; r < runs.count; ++r) {
            unsigned symbol = runs.symbol[r];
            put_bits(w, length_codes[symbol], length_lengths[symbol]);
            put_bits(w, runs.extra[r], extra_bits[symbol]);
            flush_bits(w);
        }
        // Three codes of at most 15 bits fit the 64-bit gatherer over the
        // up to 7 bits a flush leaves.
        uint32_t entry[256];
        for (unsigned b = 0; b < 256; ++b)
            entry[b] = uint32_t(codes[b]) | uint32_t(lengths[b]) << 16;
        std::size_t b = 0;
        for (; b + 3 <= size; b += 3) {
            uint32_t e0 = entry[data[b]], e1 = entry[data[b + 1]], e2 = entry[data[b + 2]];
            put_bits(w, e0 & 0xFFFF, e0 >> 16);
            put_bits(w, e1 & 0xFFFF, e1 >> 16);
            put_bits(w, e2 & 0xFFFF, e2 >> 16);
            flush_bits(w);
        }
        for (; b < size; ++b) {
            put_bits(w, entry[data[b]] & 0xFFFF, entry[data[b]] >> 16);
            flush_bits(w);
        }
        put_bits(w, codes[end_of_block], lengths[end_of_block]);
        put_bits(w, 0, 7); // to the byte's end
        flush_bits(w);
        at = w.out;
    }
    write_u32be(at, adler32(data, size));
    return std::size_t(at + zlib_tail - out);
}
