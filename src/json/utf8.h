// SPDX-License-Identifier: MIT
// UTF-8 by its rules (RFC 3629), as JSON's texts must be.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Whether the bytes are valid UTF-8, with their code points added to points
// (when not null) as far as they are.
bool decode_utf8(const unsigned char *bytes, std::size_t size, std::vector<uint32_t> *points);
bool is_valid_utf8(const unsigned char *bytes, std::size_t size);
