// SPDX-License-Identifier: MIT
#include "zarr/binning.h"

#include <cstddef>

void bin_by_mean(const uint16_t *samples, uint32_t width, uint32_t height, uint16_t *binned)
{
    uint32_t half_width = width / 2, half_height = height / 2;
    for (uint32_t y = 0; y < half_height; ++y) {
        // Stepping by the full width passes over an odd last column.
        const uint16_t *top = samples + std::size_t(2 * y) * width, *bottom = top + width;
        uint16_t *out = binned + std::size_t(y) * half_width;
        for (uint32_t x = 0; x < half_width; ++x) {
            uint32_t sum = uint32_t(top[2 * x]) + top[2 * x + 1] + bottom[2 * x] + bottom[2 * x + 1];
            // A sum of 6 is 1 rest 2 and gives 2; 10 is 2 rest 2 and stays 2. A mean of 65535
            // leaves no rest, so the result fits 16 bits.
            uint32_t mean = sum >> 2, rest = sum & 3;
            // Half (a rest of 2) goes to the even one of the two.
            out[x] = uint16_t(mean + (rest > 2 || (rest == 2 && (mean & 1)) ? 1 : 0));
        }
    }
}
