// SPDX-License-Identifier: MIT
#include "platform/windows/wide_path.h"

#include <windows.h>

// Converts between UTF-8 and UTF-16 by asking for the length first, then filling a string of that
// size. A failed conversion gives an empty string, as empty input does.
std::wstring wide_path(const char *path)
{
    int length = MultiByteToWideChar(CP_UTF8, 0, path, -1, nullptr, 0);
    if (length <= 0)
        return std::wstring();
    std::wstring wide(std::size_t(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, path, -1, &wide[0], length);
    // The length counts the terminating null, which is dropped here: "ab" gives 3, then 2.
    wide.resize(std::size_t(length - 1));
    return wide;
}

std::string utf8_text(const wchar_t *text)
{
    int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 0)
        return std::string();
    std::string narrow(std::size_t(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &narrow[0], length, nullptr, nullptr);
    narrow.resize(std::size_t(length - 1));
    return narrow;
}
