// SPDX-License-Identifier: MIT
#include "platform/folder.h"

#include "platform/posix_stamp.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Lists folders and makes them through the POSIX calls. list_folder reads one entry at a time, has
// kind_of classify it relative to the open folder, and hands the result to the caller's visit
// before reading on. make_folders creates a path from the top down and lets is_folder decide
// whether it succeeded.
const char path_separator = '/';

bool is_path_separator(char c)
{
    return c == '/';
}

namespace {

// Looked up from the folder itself, not along the whole path: a watch
// stats every file of a tree every few seconds.
Entry_Kind kind_of(int folder, const char *name, File_Stamp &stamp)
{
    struct stat status;
    // The entry itself is examined first, without following it, as a link could not be told from
    // its target otherwise.
    if (fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENAMETOOLONG ? Entry_Kind::too_long : Entry_Kind::unexaminable;
    if (S_ISREG(status.st_mode)) {
        stamp = stamp_of(status);
        return Entry_Kind::regular;
    }
    if (S_ISDIR(status.st_mode))
        return Entry_Kind::folder;
    if (!S_ISLNK(status.st_mode))
        return Entry_Kind::special;
    // Only links get here; this second lookup follows them, so the stamp is the target's.
    if (fstatat(folder, name, &status, 0) != 0)
        return errno == ENAMETOOLONG ? Entry_Kind::too_long : Entry_Kind::broken_link;
    if (S_ISREG(status.st_mode)) {
        stamp = stamp_of(status);
        return Entry_Kind::link_to_file;
    }
    return S_ISDIR(status.st_mode) ? Entry_Kind::link_to_folder : Entry_Kind::special;
}

} // namespace

bool list_folder(const char *path,
                 void (*visit)(void *context, const char *name, Entry_Kind kind, const File_Stamp *stamp),
                 void *context)
{
    DIR *folder = opendir(path);
    if (!folder)
        return false;
    std::size_t length = std::strlen(path);
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is cleared on each pass because kind_of and visit may have set it.
        errno = 0;
        dirent *entry = readdir(folder);
        if (!entry)
            break;
        const char *name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        // The path must still be one the system takes, as the entry will
        // be named by it.
        Entry_Kind kind = Entry_Kind::too_long;
        File_Stamp stamp;
        // Counts the separator and leaves room for the ending zero: with a PATH_MAX of 4096, a
        // path of 4000 and a name of 95 make 4096, which is too long.
        if (length + 1 + std::strlen(name) < PATH_MAX)
            kind = kind_of(dirfd(folder), name, stamp);
        bool stamped = kind == Entry_Kind::regular || kind == Entry_Kind::link_to_file;
        // The stamp lives only for this pass of the loop, so visit must copy what it wants to
        // keep.
        visit(context, name, kind, stamped ? &stamp : nullptr);
    }
    // Saved because closedir may change errno, which the caller reads after a false.
    int error = errno;
    closedir(folder);
    errno = error;
    return error == 0;
}

std::string working_folder()
{
    char path[PATH_MAX];
    return getcwd(path, sizeof path) ? std::string(path) : std::string();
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
    // Starts at 1 so that a leading '/' is never cut to an empty path. "a/b" is cut at 1 and 3,
    // making "a" and then "a/b".
    for (std::size_t i = 1; i <= length; ++i) {
        if (partial[i] != '/' && partial[i] != 0)
            continue;
        char kept = partial[i];
        partial[i] = 0;
        // EEXIST is accepted for folders already there, or made meanwhile by another process. It
        // is also given for a plain file, which the last check turns into false.
        if (mkdir(partial, 0777) != 0 && errno != EEXIST)
            return false;
        partial[i] = kept;
    }
    return is_folder(path);
}
