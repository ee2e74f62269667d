// SPDX-License-Identifier: MIT
// A plane's next lower resolution, as viewers of large planes want it.
#pragma once

#include <cstdint>

// The width x height samples binned 2 x 2 into width / 2 x height / 2 (an
// odd last row or column left out), each the mean of its four, rounded
// half to even.
void bin_by_mean(const uint16_t *samples, uint32_t width, uint32_t height, uint16_t *binned);
