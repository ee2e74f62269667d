// SPDX-License-Identifier: MIT
// The text of comments and names: UTF-8 where it is, else each byte a
// Latin-1 character.
#pragma once

#include "json/utf8.h"

#include <cstddef>
#include <string>

// The text in UTF-8: as it is where it is UTF-8, else taken as Latin-1.
std::string as_utf8(const unsigned char *bytes, std::size_t size);
