// SPDX-License-Identifier: MIT
// SHA-1 (FIPS 180-4): the digest that names an OME-TIFF's UUID and a
// store's record of the frames it was made from.
#pragma once

#include <string>

void sha1(const std::string &bytes, unsigned char digest[20]);

// The digest in 40 lower-case hexadecimal digits.
std::string sha1_hex(const std::string &bytes);
