// SPDX-License-Identifier: MIT
#include "convert/text.h"

std::string as_utf8(const unsigned char *bytes, std::size_t size)
{
    if (is_valid_utf8(bytes, size))
        return std::string(reinterpret_cast<const char *>(bytes), size);
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        if (bytes[i] < 0x80) {
            text += char(bytes[i]);
        } else {
            // Bytes from 0x80 up become two: 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
            text += char(0xC0 | (bytes[i] >> 6));
            text += char(0x80 | (bytes[i] & 0x3F));
        }
    }
    return text;
}
