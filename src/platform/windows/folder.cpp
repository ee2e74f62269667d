// SPDX-License-Identifier: MIT
#include "platform/folder.h"

#include "platform/windows/wide_path.h"

#include <cerrno>
#include <string>

#include <windows.h>

// Lists, tests and creates folders through the wide Windows calls, with UTF-8 turned to UTF-16 on
// the way in and back on the way out. A listing reports failure through errno as well as its
// result, while make_folders goes only by whether the folder exists in the end.
const char path_separator = '\\';

bool is_path_separator(char c)
{
    return c == '\\' || c == '/';
}

// What the listing tells of a file is not its identity: no stamp is given.
bool list_folder(const char *path,
                 void (*visit)(void *context, const char *name, Entry_Kind kind, const File_Stamp *stamp),
                 void *context)
{
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((wide_path(path) + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        errno = error == ERROR_ACCESS_DENIED ? EACCES : error == ERROR_PATH_NOT_FOUND ? ENOENT : EIO;
        return false;
    }
    do {
        std::string name = utf8_text(found.cFileName);
        if (name == "." || name == "..")
            continue;
        // A link to a folder carries the directory attribute too, so kind is decided by the link
        // attribute first.
        bool is_link = found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
        bool is_dir = found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
        Entry_Kind kind = is_link ? (is_dir ? Entry_Kind::link_to_folder : Entry_Kind::link_to_file)
                          : is_dir ? Entry_Kind::folder
                                   : Entry_Kind::regular;
        visit(context, name.c_str(), kind, nullptr);
    } while (FindNextFileW(search, &found));
    // FindNextFileW returns false both at the end and on an error; the code is read before
    // FindClose can change it.
    bool complete = GetLastError() == ERROR_NO_MORE_FILES;
    FindClose(search);
    errno = complete ? 0 : EIO;
    return complete;
}

std::string working_folder()
{
    // Without a buffer the call returns the size needed, terminating null included.
    DWORD length = GetCurrentDirectoryW(0, nullptr);
    if (length == 0)
        return std::string();
    std::wstring path(length, L'\0');
    if (GetCurrentDirectoryW(length, &path[0]) == 0)
        return std::string();
    return utf8_text(path.c_str());
}

bool is_folder(const char *path)
{
    DWORD attributes = GetFileAttributesW(wide_path(path).c_str());
    // INVALID_FILE_ATTRIBUTES has all bits set and would pass the directory test by itself.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool make_folders(const char *path)
{
    std::string partial = path;
    // Cuts before each separator and at the end: a/b/c tries a, a/b and a/b/c. Starting at 1 keeps
    // a leading separator from giving an empty part.
    for (std::size_t i = 1; i <= partial.size(); ++i) {
        if (i < partial.size() && partial[i] != '/' && partial[i] != '\\')
            continue;
        std::string part = partial.substr(0, i);
        // The result is not checked, since another process may create the folder in between; the
        // test at the end decides.
        if (!is_folder(part.c_str()))
            CreateDirectoryW(wide_path(part.c_str()).c_str(), nullptr);
    }
    return is_folder(path);
}
