// SPDX-License-Identifier: MIT
// What a file system promises of a file's data across a power failure, and
// its pages written out: Linux's alone (ext4's journal, sync_file_range);
// elsewhere nothing is promised and a file is synced.
#pragma once

#include <cstdint>

// Whether, over an old file, waiting for the new file's own writes is
// enough for a power failure to leave the old file or the whole new one.
bool renaming_is_ordered(int fd);

// Starts writing out the range's pages (all of the file for a size of 0)
// and, when asked, waits until every one of them is written; false where
// this system cannot.
bool write_back(int fd, uint64_t offset, uint64_t size, bool wait);
