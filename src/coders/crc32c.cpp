// SPDX-License-Identifier: MIT
#include "coders/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#include <nmmintrin.h>
#define VELTRA_CRC32C_INSTRUCTION 1
// clang names the instruction a feature of its own beside SSE 4.2.
#if defined(__clang__)
#define CRC32C_TARGET __attribute__((target("sse4.2,crc32")))
#else
#define CRC32C_TARGET __attribute__((target("sse4.2")))
#endif
#endif

namespace {

// Eight tables: eight bytes a step (slicing by 8), each table the one
// before shifted by a byte.
std::array<std::array<uint32_t, 256>, 8> make_tables()
{
    std::array<std::array<uint32_t, 256>, 8> tables{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t crc = n;
        for (int bit = 0; bit < 8; ++bit)
            crc = crc & 1 ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
        tables[0][n] = crc;
    }
    for (std::size_t k = 1; k < 8; ++k)
        for (uint32_t n = 0; n < 256; ++n)
            tables[k][n] = (tables[k - 1][n] >> 8) ^ tables[0][tables[k - 1][n] & 0xFF];
    return tables;
}

const std::array<std::array<uint32_t, 256>, 8> tables = make_tables();

#ifdef VELTRA_CRC32C_INSTRUCTION
// SSE 4.2's crc32: eight bytes an instruction (x86 is little-endian, as
// the bytes are taken).
// Whether the processor has SSE 4.2 (CPUID leaf 1, ECX bit 20), asked of
// it directly: not every runtime the builds link has the compiler's own
// table of processor features.
bool has_crc32_instruction()
{
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & (1u << 20)) != 0;
}

CRC32C_TARGET uint32_t crc32c_instruction(const unsigned char *data, std::size_t size, uint32_t crc)
{
    uint64_t value = ~crc;
    for (; size >= 8; size -= 8, data += 8) {
        uint64_t word;
        std::memcpy(&word, data, sizeof word);
        value = _mm_crc32_u64(value, word);
    }
    uint32_t low = uint32_t(value);
    for (; size > 0; --size, ++data)
        low = _mm_crc32_u8(low, *data);
    return ~low;
}
#endif

} // namespace

uint32_t crc32c(const unsigned char *data, std::size_t size, uint32_t crc)
{
#ifdef VELTRA_CRC32C_INSTRUCTION
    static const bool instruction = has_crc32_instruction();
    if (instruction)
        return crc32c_instruction(data, size, crc);
#endif
    return crc32c_portable(data, size, crc);
}

uint32_t crc32c_portable(const unsigned char *data, std::size_t size, uint32_t crc)
{
    crc = ~crc;
    for (; size >= 8; size -= 8, data += 8) {
        uint32_t low = crc ^ (uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 |
                              uint32_t(data[3]) << 24);
        crc = tables[7][low & 0xFF] ^ tables[6][(low >> 8) & 0xFF] ^ tables[5][(low >> 16) & 0xFF] ^
              tables[4][low >> 24] ^ tables[3][data[4]] ^ tables[2][data[5]] ^ tables[1][data[6]] ^
              tables[0][data[7]];
    }
    for (; size > 0; --size, ++data)
        crc = (crc >> 8) ^ tables[0][(crc ^ *data) & 0xFF];
    return ~crc;
}
