// SPDX-License-Identifier: MIT
// Byte order of the two file formats: Kavio files are little-endian, our
// TIFF files big-endian. Every multi-byte number passes through these, so the
// program gives the same bytes on any host.
#pragma once

#include <cstdint>

inline uint16_t read_u16le(const unsigned char *p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// Two's complement reading of 16 bits, spelled out rather than left to the
// conversion rules.
inline int16_t as_signed16(uint16_t value)
{
    return static_cast<int16_t>(value >= 0x8000 ? int32_t{value} - 0x10000 : int32_t{value});
}

inline uint16_t read_u16be(const unsigned char *p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

inline uint32_t read_u32be(const unsigned char *p)
{
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

inline uint64_t read_u64le(const unsigned char *p)
{
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = value << 8 | p[i];
    return value;
}

inline void write_u16be(unsigned char *p, uint16_t value)
{
    p[0] = static_cast<unsigned char>(value >> 8);
    p[1] = static_cast<unsigned char>(value);
}

inline void write_u32be(unsigned char *p, uint32_t value)
{
    p[0] = static_cast<unsigned char>(value >> 24);
    p[1] = static_cast<unsigned char>(value >> 16);
    p[2] = static_cast<unsigned char>(value >> 8);
    p[3] = static_cast<unsigned char>(value);
}

inline void write_u64be(unsigned char *p, uint64_t value)
{
    write_u32be(p, static_cast<uint32_t>(value >> 32));
    write_u32be(p + 4, static_cast<uint32_t>(value));
}

// Spelled out byte by byte, which compilers make one store.
inline void write_u64le(unsigned char *p, uint64_t value)
{
    p[0] = static_cast<unsigned char>(value);
    p[1] = static_cast<unsigned char>(value >> 8);
    p[2] = static_cast<unsigned char>(value >> 16);
    p[3] = static_cast<unsigned char>(value >> 24);
    p[4] = static_cast<unsigned char>(value >> 32);
    p[5] = static_cast<unsigned char>(value >> 40);
    p[6] = static_cast<unsigned char>(value >> 48);
    p[7] = static_cast<unsigned char>(value >> 56);
}
