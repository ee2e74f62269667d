// SPDX-License-Identifier: MIT
// The numeric command-line arguments.
#pragma once

#include <cstdint>

// Reads text as a decimal integer the way atoi does (leading white space, one
// sign, digits up to the first non-digit, 0 when there are none), clamps it to
// the signed 32-bit range and keeps the low 16 bits as a signed value:
// "70000" gives 4464, "65535" gives -1, "0x10" gives 0.
int16_t parse_argument(const char *text);
