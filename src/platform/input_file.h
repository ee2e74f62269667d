// SPDX-License-Identifier: MIT
// Reading an input file: opening, reading, mapping, and telling whether it
// changed since it was opened.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ctime>

// What identifies a regular file's contents at one moment. Another process
// that truncates, rewrites or replaces the file changes at least one field.
struct File_Stamp {
    bool regular = false; // false for pipes and devices, which nothing stamps
    uint64_t device = 0, inode = 0, size = 0;
    int64_t modified_s = 0, modified_ns = 0, changed_s = 0, changed_ns = 0;
};

// Whether two stamps are of one version of one file: on Windows, which has
// no change time, by size and modification time.
bool same_stamp(const File_Stamp &a, const File_Stamp &b);

// Whether a rewrite now would leave the file's stamp as it is: its times
// keep whole seconds, and the last of them is that recent (2 seconds, as
// FAT keeps modification times).
inline bool stamp_may_hide_a_rewrite(const File_Stamp &stamp)
{
    if (!stamp.regular || stamp.modified_ns != 0 || stamp.changed_ns != 0)
        return false;
    return std::max(stamp.modified_s, stamp.changed_s) >= int64_t(std::time(nullptr)) - 2;
}

struct Input_File {
    int fd = -1;
    File_Stamp stamp; // as the file was opened
};

// Opens path for reading; false when it cannot.
bool open_input_file(const char *path, Input_File &file);

// Reads up to count bytes, fewer only at the end of the data or on an error.
std::size_t read_input_file(const Input_File &file, unsigned char *dst, std::size_t count);

// Reads up to count bytes from offset on, fewer only at the end of the file
// or on an error.
std::size_t read_input_at(const Input_File &file, unsigned char *dst, std::size_t count, uint64_t offset);

void close_input_file(Input_File &file);

// A read-only mapping of the first bytes of a regular file. Should the file
// shrink under it, reading the lost part gives zeros instead of a SIGBUS,
// and the mapping records that it was hit.
struct Input_Mapping {
    const unsigned char *data = nullptr;
    std::size_t size = 0;
    int slot = -1;
};

// Maps size bytes of the file; false when it cannot (then read it instead).
bool map_input_file(const Input_File &file, std::size_t size, Input_Mapping &mapping);

void unmap_input(Input_Mapping &mapping);

// Whether a read of the mapping met a part of the file that was gone.
bool input_mapping_hit(const Input_Mapping &mapping);

// Whether this process maps that file as an input: truncating it would take
// the data from under the reads.
bool input_is_mapped(uint64_t device, uint64_t inode);

// Whether a writer holds the file at path so that it may not be complete
// yet: a lock on it (flock or fcntl), or on Windows a writer that shares it
// with no reader.
bool input_held_by_writer(const char *path);

// The stamp of what path names now, links followed; false when nothing is
// there.
bool stamp_path(const char *path, File_Stamp &stamp);

// The stamp of path itself: a symbolic link's own (whose change time moves
// when it is pointed at another file), anything else's as stamp_path gives
// it; false when nothing is there.
bool stamp_link(const char *path, File_Stamp &stamp);

// The latest change time of the symbolic links that path passes through, at
// any place in it (a folder's link pointed elsewhere, a link in a chain of
// them), as the system follows them (on Windows, the last component's);
// false where it passes through none.
bool latest_link_change(const char *path, int64_t &seconds, int64_t &nanoseconds);

// Whether path still names the file of the stamp, unchanged. True for what
// has no stamp.
bool file_unchanged(const char *path, const File_Stamp &stamp);
