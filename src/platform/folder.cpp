// SPDX-License-Identifier: MIT
#include "platform/folder.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include <dirent.h>
#include <sys/stat.h>

bool list_folder(const char *path, void (*visit)(void *context, const char *name, Entry_Kind kind), void *context)
{
    DIR *folder = opendir(path);
    if (!folder)
        return false;
    std::size_t length = std::strlen(path);
    char entry_path[PATH_MAX];
    while (dirent *entry = readdir(folder)) {
        const char *name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        Entry_Kind kind = Entry_Kind::other;
        struct stat status;
        if (length + 1 + std::strlen(name) < sizeof entry_path) {
            std::memcpy(entry_path, path, length);
            entry_path[length] = '/';
            std::strcpy(entry_path + length + 1, name);
            if (lstat(entry_path, &status) == 0)
                kind = S_ISREG(status.st_mode) ? Entry_Kind::regular : S_ISDIR(status.st_mode) ? Entry_Kind::folder
                                                                                               : Entry_Kind::other;
        }
        visit(context, name, kind);
    }
    closedir(folder);
    return true;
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
