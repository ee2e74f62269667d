// SPDX-License-Identifier: MIT
// The text of comments and names: UTF-8 where it is, else each byte a
// Latin-1 character.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Whether the bytes are valid UTF-8, with their code points added to points
// (when not null) as far as they are.
bool decode_utf8(const unsigned char *bytes, std::size_t size, std::vector<uint32_t> *points);
bool is_valid_utf8(const unsigned char *bytes, std::size_t size);

// The text in UTF-8: as it is where it is UTF-8, else taken as Latin-1.
std::string as_utf8(const unsigned char *bytes, std::size_t size);
