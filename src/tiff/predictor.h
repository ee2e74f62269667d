// SPDX-License-Identifier: MIT
// TIFF's horizontal predictor (Predictor 2), made as the samples are read.
#pragma once

#include <cstdint>

// One row as the strips hold it after the horizontal predictor: each
// sample less the one before it in its row, modulo 2^bits (8 or 16).
void encode_difference_row(const unsigned char *row, uint32_t width, const uint8_t *map, int32_t bits,
                           unsigned char *out);
