// SPDX-License-Identifier: MIT
#include "platform/folder.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include <dirent.h>
#include <sys/stat.h>

const char path_separator = '/';

bool is_path_separator(char c)
{
    return c == '/';
}

namespace {

Entry_Kind kind_of(const char *entry_path)
{
    struct stat status;
    if (lstat(entry_path, &status) != 0)
        return errno == ENAMETOOLONG ? Entry_Kind::too_long : Entry_Kind::unexaminable;
    if (S_ISREG(status.st_mode))
        return Entry_Kind::regular;
    if (S_ISDIR(status.st_mode))
        return Entry_Kind::folder;
    if (!S_ISLNK(status.st_mode))
        return Entry_Kind::special;
    if (stat(entry_path, &status) != 0)
        return errno == ENAMETOOLONG ? Entry_Kind::too_long : Entry_Kind::broken_link;
    return S_ISREG(status.st_mode) ? Entry_Kind::link_to_file
           : S_ISDIR(status.st_mode) ? Entry_Kind::link_to_folder
                                     : Entry_Kind::special;
}

} // namespace

bool list_folder(const char *path, void (*visit)(void *context, const char *name, Entry_Kind kind), void *context)
{
    DIR *folder = opendir(path);
    if (!folder)
        return false;
    std::size_t length = std::strlen(path);
    char entry_path[PATH_MAX];
    for (;;) {
        errno = 0;
        dirent *entry = readdir(folder);
        if (!entry)
            break;
        const char *name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        Entry_Kind kind = Entry_Kind::too_long;
        if (length + 1 + std::strlen(name) < sizeof entry_path) {
            std::memcpy(entry_path, path, length);
            entry_path[length] = '/';
            std::strcpy(entry_path + length + 1, name);
            kind = kind_of(entry_path);
        }
        visit(context, name, kind);
    }
    int error = errno;
    closedir(folder);
    errno = error;
    return error == 0;
}

bool is_folder(const char *path)
{
    struct stat status;
    return stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

bool make_folders(const char *path)
{
    if (is_folder(path))
        return true;
    char partial[PATH_MAX];
    std::size_t length = std::strlen(path);
    if (length == 0 || length >= sizeof partial)
        return false;
    std::memcpy(partial, path, length + 1);
    for (std::size_t i = 1; i <= length; ++i) {
        if (partial[i] != '/' && partial[i] != 0)
            continue;
        char kept = partial[i];
        partial[i] = 0;
        if (mkdir(partial, 0777) != 0 && errno != EEXIST)
            return false;
        partial[i] = kept;
    }
    return is_folder(path);
}
