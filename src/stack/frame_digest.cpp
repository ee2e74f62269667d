// SPDX-License-Identifier: MIT
#include "stack/frame_digest.h"

#include "byte_order.h"
#include "stack/sha1.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Computes the 64-bit xxHash with seed 0 in a stream, so the constants and rotations must stay as
// they are for digests to keep matching. start_digest comes first, then add_to_digest for each
// piece in order, then digest_value, which leaves the state unchanged. Whole 32-byte stripes go
// into the four lanes and the rest waits in held.
constexpr uint64_t prime1 = 0x9E3779B185EBCA87ULL, prime2 = 0xC2B2AE3D27D4EB4FULL, prime3 = 0x165667B19E3779F9ULL,
                   prime4 = 0x85EBCA77C2B2AE63ULL, prime5 = 0x27D4EB2F165667C5ULL;

uint64_t rotate(uint64_t x, unsigned n)
{
    // n must be from 1 to 63: at 0 the right shift would be by the full 64 bits, which is
    // undefined.
    return (x << n) | (x >> (64 - n));
}

uint64_t round_of(uint64_t lane, uint64_t word)
{
    return rotate(lane + word * prime2, 31) * prime1;
}

uint64_t merged(uint64_t hash, uint64_t lane)
{
    return (hash ^ round_of(0, lane)) * prime1 + prime4;
}

void add_stripes(uint64_t lanes[4], const unsigned char *bytes, std::size_t stripes)
{
    for (std::size_t s = 0; s < stripes; ++s, bytes += 32)
        for (int i = 0; i < 4; ++i)
            lanes[i] = round_of(lanes[i], read_u64le(bytes + 8 * i));
}

} // namespace

void start_digest(Frame_Digest &digest)
{
    digest.lanes[0] = prime1 + prime2;
    digest.lanes[1] = prime2;
    digest.lanes[2] = 0;
    digest.lanes[3] = 0 - prime1;
    digest.length = 0;
}

void add_to_digest(Frame_Digest &digest, const unsigned char *bytes, std::size_t size)
{
    // The bytes waiting are known from the length alone, so this must be read before size is
    // added. With 40 bytes seen, 8 wait; 30 more fill the stripe with 24 and leave 6.
    std::size_t held = std::size_t(digest.length % 32);
    digest.length += size;
    if (held > 0) {
        std::size_t taken = std::min(size, 32 - held);
        std::memcpy(digest.held + held, bytes, taken);
        bytes += taken;
        size -= taken;
        // The stripe is still short; going on would let the last copy overwrite the start of held.
        if (held + taken < 32)
            return;
        add_stripes(digest.lanes, digest.held, 1);
    }
    add_stripes(digest.lanes, bytes, size / 32);
    std::memcpy(digest.held, bytes + size / 32 * 32, size % 32);
}

uint64_t digest_value(const Frame_Digest &digest)
{
    const uint64_t *v = digest.lanes;
    // Below 32 bytes no stripe has reached the lanes, so v[2] still has its starting 0.
    uint64_t hash = digest.length >= 32 ? rotate(v[0], 1) + rotate(v[1], 7) + rotate(v[2], 12) + rotate(v[3], 18)
                                        : v[2] + prime5;
    if (digest.length >= 32)
        for (int i = 0; i < 4; ++i)
            hash = merged(hash, v[i]);
    hash += digest.length;
    const unsigned char *p = digest.held;
    std::size_t left = std::size_t(digest.length % 32);
    // The tail goes in by 8 bytes, then 4, then singly: 15 bytes make one word of 8, one of 4 and
    // three single bytes.
    for (; left >= 8; left -= 8, p += 8)
        hash = rotate(hash ^ round_of(0, read_u64le(p)), 27) * prime1 + prime4;
    if (left >= 4) {
        uint64_t word = uint64_t(p[0]) | uint64_t(p[1]) << 8 | uint64_t(p[2]) << 16 | uint64_t(p[3]) << 24;
        hash = rotate(hash ^ word * prime1, 23) * prime2 + prime3;
        left -= 4;
        p += 4;
    }
    for (; left > 0; --left, ++p)
        hash = rotate(hash ^ *p * prime5, 11) * prime1;
    hash ^= hash >> 33;
    hash *= prime2;
    hash ^= hash >> 29;
    hash *= prime3;
    hash ^= hash >> 32;
    return hash;
}

uint64_t frame_bytes_digest(const Kavio_Frame &frame)
{
    // Header, comment and pixels are hashed as one run, so they must lie together in one buffer,
    // with the header right before the comment. Each pixel adds 2 bytes.
    const unsigned char *start = frame.comment - kavio_header_size;
    Frame_Digest digest;
    start_digest(digest);
    add_to_digest(digest, start,
                  std::size_t(frame.pixels - start) + 2 * std::size_t(kavio_pixel_count(frame.width, frame.height)));
    return digest_value(digest);
}

std::string chained_digest(const std::string &before, uint64_t frame)
{
    // Sixteen hex digits, zero-padded to a fixed width, and the ending null.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(frame));
    return sha1_hex(before + " " + text);
}
