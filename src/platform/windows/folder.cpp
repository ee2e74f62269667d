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
                 void *context, bool (*)(void *context, const char *name))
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
        bool is_link = found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
        bool is_dir = found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
        Entry_Kind kind = is_link ? (is_dir ? Entry_Kind::link_to_folder : Entry_Kind::link_to_file)
                          : is_dir ? Entry_Kind::folder
                                   : Entry_Kind::regular;
        visit(context, name.c_str(), kind, nullptr);
    } while (FindNextFileW(search, &found));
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

namespace {

// Calls done(path, is_folder) for every entry below the folder at path, a
// folder's own entries before it; a junction or a link to a folder is an
// entry, never entered. False where a folder could not be read or a call
// failed.
bool walk_folder(const std::wstring &path, bool (*done)(const std::wstring &path, bool is_folder))
{
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return false;
    bool walked = true;
    do {
        std::wstring name = found.cFileName;
        if (name == L"." || name == L"..")
            continue;
        std::wstring inner = path + L"\\" + name;
        bool folder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (folder && !(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
            walked = walk_folder(inner, done) && walked;
        walked = done(inner, folder) && walked;
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return walked;
}

bool remove_entry(const std::wstring &path, bool is_folder)
{
    return is_folder ? RemoveDirectoryW(path.c_str()) != 0 : DeleteFileW(path.c_str()) != 0;
}

bool sync_entry(const std::wstring &path, bool is_folder)
{
    if (is_folder)
        return true;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    bool synced = file != INVALID_HANDLE_VALUE && FlushFileBuffers(file);
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    return synced;
}

} // namespace

bool remove_folder_tree(const char *path)
{
    std::wstring wide = wide_path(path);
    DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return true;
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return DeleteFileW(wide.c_str()) != 0;
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        walk_folder(wide, remove_entry);
    return RemoveDirectoryW(wide.c_str()) != 0;
}

bool rename_folder(const char *from, const char *to)
{
    if (MoveFileExW(wide_path(from).c_str(), wide_path(to).c_str(), 0))
        return true;
    DWORD error = GetLastError();
    errno = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ENOENT
            : error == ERROR_ALREADY_EXISTS                               ? EEXIST
                                                                          : EACCES;
    return false;
}

bool place_folder(const char *built, const char *target, bool &replaced)
{
    std::wstring from = wide_path(built), to = wide_path(target);
    replaced = GetFileAttributesW(to.c_str()) != INVALID_FILE_ATTRIBUTES;
    if (!replaced) {
        if (MoveFileExW(from.c_str(), to.c_str(), 0))
            return true;
        errno = EACCES;
        return false;
    }
    // Windows moves no folder over another: the old one goes aside first,
    // and for that moment nothing is at target.
    std::wstring aside = from + L"-old";
    if (!MoveFileExW(to.c_str(), aside.c_str(), 0)) {
        replaced = false;
        errno = EACCES;
        return false;
    }
    if (!MoveFileExW(from.c_str(), to.c_str(), 0)) {
        MoveFileExW(aside.c_str(), to.c_str(), 0);
        replaced = false;
        errno = EACCES;
        return false;
    }
    if (!MoveFileExW(aside.c_str(), from.c_str(), 0))
        remove_folder_tree((std::string(built) + "-old").c_str());
    return true;
}

bool make_held_folder(const char *path, Held_Folder &)
{
    // Nothing holds it: a folder a killed builder left stays until removed.
    if (CreateDirectoryW(wide_path(path).c_str(), nullptr))
        return true;
    errno = GetLastError() == ERROR_ALREADY_EXISTS ? EEXIST : EACCES;
    return false;
}

void let_go_of_folder(Held_Folder &)
{
}

bool sync_folder_tree(const char *path)
{
    return walk_folder(wide_path(path), sync_entry);
}
