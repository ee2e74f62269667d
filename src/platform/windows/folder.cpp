// SPDX-License-Identifier: MIT
#include "platform/folder.h"

#include "platform/windows/wide_path.h"

#include <string>

#include <windows.h>

bool list_folder(const char *path, void (*visit)(void *context, const char *name, Entry_Kind kind), void *context)
{
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((wide_path(path) + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return false;
    do {
        std::string name = utf8_text(found.cFileName);
        if (name == "." || name == "..")
            continue;
        Entry_Kind kind = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? Entry_Kind::other
                          : (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? Entry_Kind::folder
                                                                                  : Entry_Kind::regular;
        visit(context, name.c_str(), kind);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return true;
}

bool is_folder(const char *path)
{
    DWORD attributes = GetFileAttributesW(wide_path(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool make_folders(const char *path)
{
    std::string partial = path;
    for (std::size_t i = 1; i <= partial.size(); ++i) {
        if (i < partial.size() && partial[i] != '/' && partial[i] != '\\')
            continue;
        std::string part = partial.substr(0, i);
        if (!is_folder(part.c_str()))
            CreateDirectoryW(wide_path(part.c_str()).c_str(), nullptr);
    }
    return is_folder(path);
}
