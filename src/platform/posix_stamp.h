// SPDX-License-Identifier: MIT
// A File_Stamp from what stat tells of a file (POSIX systems).
#pragma once

#include "platform/input_file.h"

#include <cstdint>

#include <sys/stat.h>

// Turns a stat result the caller already holds into a stamp by copying fields, with no system call
// of its own.
inline File_Stamp stamp_of(const struct stat &status)
{
    File_Stamp stamp;
    stamp.regular = S_ISREG(status.st_mode);
    stamp.device = uint64_t(status.st_dev);
    stamp.inode = uint64_t(status.st_ino);
    stamp.size = uint64_t(status.st_size);
#ifdef __APPLE__
    const struct timespec &modified = status.st_mtimespec, &changed = status.st_ctimespec;
#else
    const struct timespec &modified = status.st_mtim, &changed = status.st_ctim;
#endif
    stamp.modified_s = modified.tv_sec;
    stamp.modified_ns = modified.tv_nsec;
    // A program can set a file's modification time back after rewriting it, but doing so moves the
    // change time.
    stamp.changed_s = changed.tv_sec;
    stamp.changed_ns = changed.tv_nsec;
    return stamp;
}
