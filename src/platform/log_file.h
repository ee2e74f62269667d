// SPDX-License-Identifier: MIT
// A file that lines are added to at its end, each line in one write, so
// that runs appending to one file at once never mix their lines.
#pragma once

#include <cstddef>

struct Log_File {
    int fd = -1;
};

// Opens path for appending, creating it; 0, or the error (an errno value).
int open_log_file(const char *path, Log_File &file);

// Appends all size bytes in one write; 0, or the error. A write that the
// system cut short (a full disk) is an error, ENOSPC, and what it wrote is
// taken back where nothing was appended behind it.
int append_to_log(const Log_File &file, const char *data, std::size_t size);

// 0, or the error of closing.
int close_log_file(Log_File &file);
