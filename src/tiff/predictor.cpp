// SPDX-License-Identifier: MIT
#include "tiff/predictor.h"

#include "byte_order.h"
#include "cpu_dispatch.h"
#include "tiff/strips.h"

#include <cstddef>

namespace {

// 16 bits as they are, the common case, are read and differenced in one
// pass the compiler can vectorise: as two passes they took a fifth more of
// the processors' time with the fastest coder. (Clones are called from
// their own file alone: clang resolves them only there.)
AVX2_CLONES void difference_row(const unsigned char *row, uint32_t width, const uint8_t *map, int32_t bits,
                                unsigned char *out)
{
    if (bits == 16 && !map) {
        write_u16be(out, read_u16le(row));
        for (uint32_t x = 1; x < width; ++x)
            write_u16be(out + 2 * std::size_t(x),
                        uint16_t(read_u16le(row + 2 * std::size_t(x)) - read_u16le(row + 2 * std::size_t(x) - 2)));
        return;
    }
    encode_row(row, width, map, bits, out);
    if (bits == 8) {
        for (uint32_t x = width; x-- > 1;)
            out[x] = uint8_t(out[x] - out[x - 1]);
        return;
    }
    for (uint32_t x = width; x-- > 1;)
        write_u16be(out + 2 * x, uint16_t(read_u16be(out + 2 * x) - read_u16be(out + 2 * x - 2)));
}

} // namespace

void encode_difference_row(const unsigned char *row, uint32_t width, const uint8_t *map, int32_t bits,
                           unsigned char *out)
{
    difference_row(row, width, map, bits, out);
}
