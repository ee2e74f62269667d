// SPDX-License-Identifier: MIT
#include "stack/sha1.h"

#include "byte_order.h"

#include <cstdint>
#include <cstdio>

namespace {

uint32_t rotate(uint32_t x, unsigned n)
{
    // n must be from 1 to 31: with 0 the right shift would be by 32, which is undefined. The
    // callers pass 1, 5 and 30.
    return (x << n) | (x >> (32 - n));
}

} // namespace

void sha1(const std::string &bytes, unsigned char digest[20])
{
    uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    std::string message = bytes;
    // A byte 0x80, zeros up to 56 in the last block, then 8 bytes of length make whole blocks of
    // 64. A message of 3 bytes becomes one block; one of 56 has no room left for the length and
    // becomes two.
    message += char(0x80);
    while (message.size() % 64 != 56)
        message += char(0);
    unsigned char length[8];
    // The length is in bits and of the bytes as given, not of the padded message.
    write_u64be(length, uint64_t(bytes.size()) * 8);
    message.append(reinterpret_cast<const char *>(length), 8);
    for (std::size_t block = 0; block < message.size(); block += 64) {
        uint32_t w[80];
        for (int i = 0; i < 16; ++i)
            w[i] = read_u32be(reinterpret_cast<const unsigned char *>(message.data()) + block + 4 * i);
        // Words 16 to 79 are each mixed from four earlier ones, so they must be filled in rising
        // order.
        for (int i = 16; i < 80; ++i)
            w[i] = rotate(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (int i = 0; i < 80; ++i) {
            uint32_t f = i < 20 ? (b & c) | (~b & d) : i < 40 || i >= 60 ? b ^ c ^ d : (b & c) | (b & d) | (c & d);
            uint32_t k = i < 20 ? 0x5A827999 : i < 40 ? 0x6ED9EBA1 : i < 60 ? 0x8F1BBCDC : 0xCA62C1D6;
            uint32_t next = rotate(a, 5) + f + e + k + w[i];
            e = d;
            d = c;
            c = rotate(b, 30);
            b = a;
            a = next;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    }
    for (int i = 0; i < 5; ++i)
        write_u32be(digest + 4 * i, h[i]);
}

std::string sha1_hex(const std::string &bytes)
{
    unsigned char digest[20];
    sha1(bytes, digest);
    std::string text;
    for (unsigned char byte : digest) {
        char hex[3];
        // Two digits for each byte, so 10 gives "0a" and the text always has 40.
        std::snprintf(hex, sizeof hex, "%02x", byte);
        text += hex;
    }
    return text;
}
