// SPDX-License-Identifier: MIT
// Paths are UTF-8 inside the program; Windows takes them as UTF-16.
#pragma once

#include <string>

std::wstring wide_path(const char *path);
std::string utf8_text(const wchar_t *text);
