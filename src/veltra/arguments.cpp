// SPDX-License-Identifier: MIT
#include "veltra/arguments.h"

#include "byte_order.h"

int16_t parse_argument(const char *text)
{
    // The C locale's white space, as strtol skips it.
    while (*text == ' ' || (*text >= '\t' && *text <= '\r'))
        ++text;
    bool negative = *text == '-';
    if (*text == '-' || *text == '+')
        ++text;
    int64_t magnitude = 0;
    // Past 2^32 further digits are read but no longer added, so no length of text overflows, and
    // the value already lies beyond the clamp below.
    for (; *text >= '0' && *text <= '9'; ++text)
        magnitude = magnitude > INT64_C(0x100000000) ? magnitude : magnitude * 10 + (*text - '0');
    int64_t value = negative ? -magnitude : magnitude;
    // So 3000000000 ends as -1 and -3000000000 as 0.
    value = value < INT32_MIN ? INT32_MIN : value > INT32_MAX ? INT32_MAX : value;
    return as_signed16(static_cast<uint16_t>(static_cast<uint64_t>(value) & 0xFFFF));
}
