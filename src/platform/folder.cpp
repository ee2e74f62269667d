// SPDX-License-Identifier: MIT
#include "platform/folder.h"

#include "platform/posix_stamp.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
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
                 void *context, bool (*known)(void *context, const char *name))
{
    DIR *folder = opendir(path);
    if (!folder)
        return false;
    std::size_t length = std::strlen(path);
    for (;;) {
        errno = 0;
        dirent *entry = readdir(folder);
        if (!entry)
            break;
        const char *name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        // The path must still be one the system takes, as the entry will
        // be named by it.
        Entry_Kind kind;
        File_Stamp stamp;
        bool listed_regular = false;
#if defined(_DIRENT_HAVE_D_TYPE) || defined(DT_REG)
        listed_regular = entry->d_type == DT_REG;
#endif
        bool stamped = false;
        if (length + 1 + std::strlen(name) >= PATH_MAX) {
            kind = Entry_Kind::too_long;
        } else if (listed_regular && known && known(context, name)) {
            kind = Entry_Kind::regular;
        } else {
            kind = kind_of(dirfd(folder), name, stamp);
            stamped = kind == Entry_Kind::regular || kind == Entry_Kind::link_to_file;
        }
        visit(context, name, kind, stamped ? &stamp : nullptr);
    }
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

namespace {

// Calls done(folder, name, is_folder) for every entry below the folder open
// as fd (which it closes), a folder's own entries before it; a symbolic
// link is an entry, never followed. False where a folder could not be read
// or a call failed.
bool walk_folder(int fd, bool (*done)(int folder, const char *name, bool is_folder))
{
    DIR *listing = fdopendir(fd);
    if (!listing) {
        close(fd);
        return false;
    }
    bool walked = true;
    while (dirent *entry = readdir(listing)) {
        const char *name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        struct stat status;
        bool folder = fstatat(dirfd(listing), name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
        if (folder) {
            int inner = openat(dirfd(listing), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            walked = inner >= 0 && walk_folder(inner, done) && walked;
        }
        walked = done(dirfd(listing), name, folder) && walked;
    }
    closedir(listing);
    return walked;
}

bool remove_entry(int folder, const char *name, bool is_folder)
{
    return unlinkat(folder, name, is_folder ? AT_REMOVEDIR : 0) == 0;
}

#ifndef __linux__
bool sync_entry(int folder, const char *name, bool)
{
    int fd = openat(folder, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    bool synced = fd < 0 || fsync(fd) == 0; // a link has nothing to sync
    if (fd >= 0)
        close(fd);
    return synced;
}
#endif

} // namespace

bool remove_folder_tree(const char *path)
{
    if (unlink(path) == 0 || errno == ENOENT)
        return true;
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT;
    walk_folder(fd, remove_entry);
    return rmdir(path) == 0 || errno == ENOENT;
}

bool rename_folder(const char *from, const char *to)
{
    struct stat there;
    if (lstat(to, &there) == 0) {
        errno = EEXIST;
        return false;
    }
    return rename(from, to) == 0;
}

bool place_folder(const char *built, const char *target, bool &replaced)
{
    replaced = false;
    struct stat there;
    if (lstat(target, &there) != 0)
        return errno == ENOENT && rename(built, target) == 0;
    replaced = true;
#if defined(__linux__) && defined(RENAME_EXCHANGE)
    if (renameat2(AT_FDCWD, built, AT_FDCWD, target, RENAME_EXCHANGE) == 0)
        return true;
#elif defined(__APPLE__)
    if (renamex_np(built, target, RENAME_SWAP) == 0)
        return true;
#endif
    // The old one goes aside first: for that moment, nothing is at target.
    std::string aside = std::string(built) + "-old";
    if (rename(target, aside.c_str()) != 0) {
        replaced = false;
        return false;
    }
    if (rename(built, target) != 0) {
        int error = errno;
        rename(aside.c_str(), target);
        replaced = false;
        errno = error;
        return false;
    }
    // The old folder under built's name for the caller to remove; where
    // even that fails, removed here.
    if (rename(aside.c_str(), built) != 0)
        remove_folder_tree(aside.c_str());
    return true;
}

bool make_held_folder(const char *path, Held_Folder &held)
{
    if (mkdir(path, 0777) != 0)
        return false;
    held.fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat opened, named;
    // Taken away as abandoned in the moment before it was held: gone.
    if (held.fd < 0 || flock(held.fd, LOCK_EX) != 0 || fstat(held.fd, &opened) != 0 ||
        lstat(path, &named) != 0 || opened.st_ino != named.st_ino || opened.st_dev != named.st_dev) {
        let_go_of_folder(held);
        errno = EEXIST;
        return false;
    }
    return true;
}

void let_go_of_folder(Held_Folder &held)
{
    if (held.fd >= 0)
        close(held.fd);
    held.fd = -1;
}

bool sync_folder_tree(const char *path)
{
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
#ifdef __linux__
    // One call for the file system, rather than one for each chunk.
    bool synced = syncfs(fd) == 0;
#else
    bool synced = walk_folder(dup(fd), sync_entry) && fsync(fd) == 0;
#endif
    close(fd);
    return synced;
}
