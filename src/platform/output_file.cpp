// SPDX-License-Identifier: MIT
#include "platform/output_file.h"

#include "platform/durability.h"
#include "platform/hidden_name.h"
#include "platform/input_file.h"
#include "platform/unfinished.h"

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/vfs.h>
#endif

namespace {

// dst = the first first_size bytes of first, then second; first may be dst.
// False when that does not fit in room.
bool join_text(char *dst, std::size_t room, const char *first, std::size_t first_size, const char *second)
{
    std::size_t second_size = std::strlen(second);
    if (first_size + second_size >= room)
        return false;
    std::memmove(dst, first, first_size);
    std::memcpy(dst + first_size, second, second_size + 1);
    return true;
}

// Length of the directory part of path, its final "/" included; 0 for a
// bare name.
std::size_t directory_length(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    return slash ? std::size_t(slash - path) + 1 : 0;
}

// The directory of path as a path of its own: "." for a bare name.
bool directory_of(const char *path, char *dir)
{
    std::size_t length = directory_length(path);
    if (length == 0)
        return join_text(dir, PATH_MAX, ".", 1, "");
    return join_text(dir, PATH_MAX, path, length, "");
}

// A link the kernel makes up, such as /dev/stdout's /proc/self/fd/1: its
// text is no path that a file could be renamed over.
bool is_made_up_link(const char *link)
{
#ifdef __linux__
    char dir[PATH_MAX];
    struct statfs fs;
    constexpr long proc_magic = 0x9fa0;
    return directory_of(link, dir) && statfs(dir, &fs) == 0 && long(fs.f_type) == proc_magic;
#else
    (void)link;
    return false;
#endif
}

enum class Resolved { target, made_up, failed };

// Follows the symbolic links that path is, so that the file they name is
// replaced and the links stay; a dangling link resolves to what it names.
Resolved resolve_links(const char *path, char *target)
{
    if (!join_text(target, PATH_MAX, path, std::strlen(path), ""))
        return Resolved::failed;
    for (int hop = 0; hop < 40; ++hop) {
        struct stat status;
        if (lstat(target, &status) != 0)
            return errno == ENOENT ? Resolved::target : Resolved::failed;
        if (!S_ISLNK(status.st_mode))
            return Resolved::target;
        if (is_made_up_link(target))
            return Resolved::made_up;
        char text[PATH_MAX];
        ssize_t size = readlink(target, text, sizeof text - 1);
        if (size <= 0)
            return Resolved::failed;
        text[size] = 0;
        std::size_t keep = text[0] == '/' ? 0 : directory_length(target);
        if (!join_text(target, PATH_MAX, target, keep, text))
            return Resolved::failed;
    }
    return Resolved::failed;
}

// A hidden name beside the target, new at each call.
bool make_hidden_name(const char *target, char *name)
{
    struct timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    uint64_t entropy = uint64_t(getpid()) << 32 ^ uint64_t(now.tv_nsec) ^ uint64_t(now.tv_sec) << 20;
    return hidden_name_beside(target, directory_length(target), entropy, name, PATH_MAX);
}

// Held until the file is closed: a later run tells a hidden file of a live
// writer from one a killed writer left by this lock.
bool hold_lock(int fd)
{
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR)
            return errno == ENOLCK || errno == EOPNOTSUPP || errno == ENOSYS;
    }
    return true;
}

bool still_named(int fd, const char *name)
{
    struct stat opened, named;
    return fstat(fd, &opened) == 0 && stat(name, &named) == 0 && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
}

int open_unnamed(const char *target)
{
#ifdef O_TMPFILE
    char dir[PATH_MAX];
    if (!directory_of(target, dir))
        return -1;
    int fd = open(dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0)
        return -1;
    hold_lock(fd);
    // It is named through /proc at the end; without /proc it never could be.
    char proc_path[64];
    std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
    if (access(proc_path, F_OK) != 0) {
        close(fd);
        errno = EOPNOTSUPP;
        return -1;
    }
    return fd;
#else
    (void)target;
    errno = EOPNOTSUPP;
    return -1;
#endif
}

int open_named(Output_File &file)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (!make_hidden_name(file.target, file.temporary)) {
            errno = ENAMETOOLONG;
            return -1;
        }
        int fd = open(file.temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd >= 0 && hold_lock(fd) && still_named(fd, file.temporary)) {
            register_unfinished(file.temporary);
            return fd;
        }
        if (fd >= 0) {
            // Taken away as abandoned in the moment before it was locked.
            close(fd);
            continue;
        }
        if (errno != EEXIST)
            break;
    }
    file.temporary[0] = 0;
    return -1;
}

// Directories that refuse new files but may hold writable ones.
bool refuses_new_files(int error)
{
    return error == EACCES || error == EPERM;
}

// In a sticky folder (such as /tmp) only the owners of a file or of the
// folder may rename over it, though others may be allowed to write it.
bool rename_refused(const char *target, const struct stat &status)
{
    char dir[PATH_MAX];
    struct stat folder;
    uid_t user = geteuid();
    return user != 0 && status.st_uid != user && directory_of(target, dir) && stat(dir, &folder) == 0 &&
           (folder.st_mode & S_ISVTX) && folder.st_uid != user;
}

bool open_in_place(int fd, const struct stat &status, Output_File &file, In_Place in_place, int error)
{
    if (in_place == In_Place::refused) {
        close(fd);
        file.refused_in_place = true;
        errno = error;
        return false;
    }
    // Truncating a file that is being read through a mapping would take its
    // contents from under the conversion; with no other way to write it,
    // it is not written.
    if (input_is_mapped(uint64_t(status.st_dev), uint64_t(status.st_ino)) || ftruncate(fd, 0) != 0) {
        close(fd);
        return false;
    }
    file.fd = fd;
    file.mode = Output_Mode::in_place;
    return true;
}

void close_old(Output_File &file)
{
    if (file.old_fd >= 0)
        close(file.old_fd);
    file.old_fd = -1;
}

bool close_checked(Output_File &file)
{
    int fd = file.fd;
    file.fd = -1;
    return close(fd) == 0;
}

void remove_temporary(Output_File &file)
{
    if (file.temporary[0]) {
        unlink(file.temporary);
        unregister_unfinished(file.temporary);
        file.temporary[0] = 0;
    }
}

// All of data written at offset (in order: where the last write ended).
// The most one call writes: bench/run pieces wrote 2 GiB into the page
// cache of a Linux 7.3 VM in 0.43 s in 256 KiB pieces, 2.7 s in 1 MiB
// pieces (the kernel slow to prepare their pages), 0.44 s in 128 KiB.
constexpr std::size_t write_piece = std::size_t(256) << 10;

bool write_all(int fd, const unsigned char *data, std::size_t size, uint64_t offset, bool in_order)
{
    while (size > 0) {
        std::size_t piece = std::min(size, write_piece);
        ssize_t written = in_order ? write(fd, data, piece) : pwrite(fd, data, piece, off_t(offset));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= std::size_t(written);
        offset += uint64_t(written);
    }
    return true;
}

#ifdef O_TMPFILE
enum class Linked { at_target, hidden, failed };

// Gives the unnamed file its name: the target itself where nothing is there,
// so that no moment leaves a hidden name behind; else a hidden name, from
// which it is renamed over what is there.
Linked link_unnamed(Output_File &file)
{
    char proc_path[64];
    std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", file.fd);
    if (!file.replaces && linkat(AT_FDCWD, proc_path, AT_FDCWD, file.target, AT_SYMLINK_FOLLOW) == 0)
        return Linked::at_target;
    if (!file.replaces && errno != EEXIST)
        return Linked::failed;
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (!make_hidden_name(file.target, file.temporary))
            break;
        register_unfinished(file.temporary);
        if (linkat(AT_FDCWD, proc_path, AT_FDCWD, file.temporary, AT_SYMLINK_FOLLOW) == 0)
            return Linked::hidden;
        unregister_unfinished(file.temporary);
        if (errno != EEXIST)
            break;
    }
    file.temporary[0] = 0;
    return Linked::failed;
}
#endif

} // namespace

bool open_output_file(const char *path, Output_File &file, In_Place in_place)
{
    file.fd = -1;
    file.refused_in_place = false;
    file.replaces = false;
    file.rename_ordered = false;
    file.old_fd = -1;
    file.temporary[0] = 0;
    if (!path[0])
        return false;

    // The path as it stands: what kind of file, and whether it may be written.
    struct stat status;
    int existing = open(path, O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (existing < 0 && errno != ENOENT)
        return false;
    if (existing >= 0 && fstat(existing, &status) != 0) {
        close(existing);
        return false;
    }
    if (existing >= 0 && !S_ISREG(status.st_mode)) {
        file.fd = existing;
        file.mode = Output_Mode::direct;
        return true;
    }

    Resolved resolved = resolve_links(path, file.target);
    if (resolved == Resolved::failed || file.target[std::strlen(file.target) - 1] == '/') {
        if (existing >= 0)
            close(existing);
        return false;
    }
    if (existing >= 0) {
        struct stat at_target;
        bool same = resolved == Resolved::target && stat(file.target, &at_target) == 0 &&
                    at_target.st_dev == status.st_dev && at_target.st_ino == status.st_ino;
        if (!same || rename_refused(file.target, status))
            return open_in_place(existing, status, file, in_place, EPERM);
    }

    file.mode = Output_Mode::unnamed;
    int fd = open_unnamed(file.target);
    if (fd < 0 && !refuses_new_files(errno) && errno != ENOENT && errno != ENOSPC && errno != EDQUOT) {
        file.mode = Output_Mode::named;
        fd = open_named(file);
    }
    if (fd < 0) {
        if (existing >= 0 && refuses_new_files(errno))
            return open_in_place(existing, status, file, in_place, errno);
        if (existing >= 0)
            close(existing);
        return false;
    }
    file.fd = fd;
    if (existing >= 0) {
        // chown may clear the set-id bits, so the mode follows it. Each is
        // a change to the journal, made only where the new file differs.
        file.replaces = true;
        struct stat fresh;
        bool known = fstat(fd, &fresh) == 0;
        if ((!known || fresh.st_uid != status.st_uid || fresh.st_gid != status.st_gid) &&
            fchown(fd, status.st_uid, status.st_gid) != 0) {
            // Kept as the process's own where it may not be given away.
        }
        if (!known || (fresh.st_mode & 07777) != (status.st_mode & 07777) || (status.st_mode & 06000))
            fchmod(fd, status.st_mode & 07777);
        // Held open until the new file has the name: the old one is freed
        // then, by the close, and not by the rename.
        file.old_fd = existing;
        file.rename_ordered = renaming_is_ordered(fd);
    }
    return true;
}

bool reserve_output_file(Output_File &file, uint64_t size)
{
#ifdef __linux__
    // Not posix_fallocate: where blocks cannot be reserved, it writes zeros.
    if (size == 0 || (file.mode != Output_Mode::unnamed && file.mode != Output_Mode::named))
        return true;
    while (fallocate(file.fd, 0, 0, off_t(size)) != 0) {
        if (errno == EINTR)
            continue;
        return errno != ENOSPC && errno != EDQUOT && errno != EFBIG && errno != EIO;
    }
#else
    (void)file;
    (void)size;
#endif
    return true;
}

bool output_takes_offsets(const Output_File &file)
{
    return file.mode != Output_Mode::direct;
}

bool write_output_file(const Output_File &file, const unsigned char *data, std::size_t size, uint64_t offset)
{
    {
        std::lock_guard<std::mutex> one_at_a_time(file.writing);
        if (!write_all(file.fd, data, size, offset, file.mode == Output_Mode::direct))
            return false;
    }
    // Over an old file the commit waits for these writes: started now,
    // they go out while the next block is converted.
    if (file.rename_ordered)
        write_back(file.fd, offset, size, false);
    return true;
}

bool commit_output_file(Output_File &file)
{
    if (file.mode == Output_Mode::direct || file.mode == Output_Mode::in_place)
        return close_checked(file);
    // Over an old file, the new one's bytes reach the disk before its name
    // does, so that a power failure leaves one or the other, never a mix:
    // where the file system orders that after the file's own writes (see
    // renaming_is_ordered), waiting for them is enough.
    bool ok = !file.replaces || (file.rename_ordered && write_back(file.fd, 0, 0, true)) || fsync(file.fd) == 0;
    // Replacing, one rename at a time in a process: renames into one folder
    // otherwise queue for its lock, spinning, and take twice as long.
    static std::mutex replacing;
    std::unique_lock<std::mutex> one_at_a_time(replacing, std::defer_lock);
    if (file.replaces)
        one_at_a_time.lock();
#ifdef O_TMPFILE
    if (ok && file.mode == Output_Mode::unnamed) {
        Linked linked = link_unnamed(file);
        if (linked == Linked::at_target)
            return close_checked(file);
        ok = linked == Linked::hidden;
    }
#endif
    // The lock goes with the last descriptor: a copy keeps it past the
    // close, whose error counts (a network file system reports late write
    // errors there), until the rename, so that no other run takes the
    // hidden file for one a killed writer left.
    int lock_keeper = dup(file.fd);
    ok = close_checked(file) && ok;
    ok = ok && rename(file.temporary, file.target) == 0;
    int error = errno;
    if (one_at_a_time.owns_lock())
        one_at_a_time.unlock();
    if (lock_keeper >= 0)
        close(lock_keeper);
    close_old(file);
    if (ok) {
        unregister_unfinished(file.temporary);
        file.temporary[0] = 0;
        return true;
    }
    remove_temporary(file);
    errno = error;
    return false;
}

void discard_output_file(Output_File &file)
{
    if (file.fd >= 0) {
        if (file.mode == Output_Mode::in_place && ftruncate(file.fd, 0) != 0) {
            // Nothing more can be done for it.
        }
        close(file.fd);
        file.fd = -1;
    }
    close_old(file);
    remove_temporary(file);
}

bool open_scratch_file(const char *path, Scratch_File &file)
{
    file = Scratch_File{};
#ifdef O_TMPFILE
    char dir[PATH_MAX];
    if (directory_of(path, dir))
        file.fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (file.fd >= 0)
        return true;
#endif
    char name[PATH_MAX];
    for (int attempt = 0; attempt < 100 && file.fd < 0; ++attempt) {
        if (!make_hidden_name(path, name))
            return false;
        file.fd = open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
        if (file.fd < 0 && errno != EEXIST)
            return false;
    }
    if (file.fd >= 0)
        unlink(name);
    return file.fd >= 0;
}

bool write_descriptor_at(int fd, const unsigned char *data, std::size_t size, uint64_t offset)
{
    return write_all(fd, data, size, offset, false);
}

void close_scratch_file(Scratch_File &file)
{
    if (file.fd >= 0)
        close(file.fd);
    file = Scratch_File{};
}
