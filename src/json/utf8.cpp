// SPDX-License-Identifier: MIT
#include "json/utf8.h"

// Decodes strictly, one code point per round, and stops at the first bad sequence; is_valid_utf8
// runs the same loop without storing, so the two cannot disagree. Points decoded before a fault
// stay in the vector. Empty input is valid.
bool decode_utf8(const unsigned char *bytes, std::size_t size, std::vector<uint32_t> *points)
{
    for (std::size_t i = 0; i < size;) {
        unsigned char c = bytes[i];
        std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || i + length > size)
            return false;
        // The mask keeps the lead byte's payload: for E2 82 AC the length is 3, the mask 0x0F, and
        // the code grows from 0x2 to 0x82 to 0x20AC.
        uint32_t code = length == 1 ? c : c & (0x7Fu >> length);
        for (std::size_t k = 1; k < length; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80)
                return false;
            code = code << 6 | (bytes[i + k] & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        static const uint32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < least[length] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)
            return false;
        if (points)
            points->push_back(code);
        i += length;
    }
    return true;
}

bool is_valid_utf8(const unsigned char *bytes, std::size_t size)
{
    return decode_utf8(bytes, size, nullptr);
}
