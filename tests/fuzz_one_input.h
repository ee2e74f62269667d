// SPDX-License-Identifier: MIT
// One input of the fuzz target: arbitrary bytes read as a Kavio file and,
// when they read, converted and encoded.
#pragma once

#include <cstddef>
#include <cstdint>

void fuzz_one_input(const uint8_t *data, std::size_t size);
