// SPDX-License-Identifier: MIT
// Folders: what they hold, and making them.
#pragma once

#include "platform/input_file.h"

#include <string>

enum class Entry_Kind {
    regular,        // a regular file
    folder,
    link_to_file,   // a symbolic link to a regular file
    link_to_folder, // never followed, so that a walk never loops
    broken_link,    // a symbolic link to nothing, or to what cannot be reached
    special,        // a FIFO, a device or a socket
    too_long,       // the path is longer than the system takes
    unexaminable,   // listed, but what it is cannot be learnt (a folder that may not be entered)
};

// The separator this system puts between a path's parts, and whether c is
// one it takes ('\\' and '/' on Windows, '/' elsewhere).
extern const char path_separator;
bool is_path_separator(char c);

// Calls visit(context, name, kind, stamp) for every entry of the folder at
// path but "." and "..": stamp is that of a regular file or of the file a
// link leads to, where the listing learnt it (null elsewhere). False, with
// errno set, when the folder cannot be read, or its listing broke off.
bool list_folder(const char *path,
                 void (*visit)(void *context, const char *name, Entry_Kind kind, const File_Stamp *stamp),
                 void *context);

// The process's working folder; "" when it cannot be told.
std::string working_folder();

// Whether path names a folder, links followed.
bool is_folder(const char *path);

// Makes the folder at path and any missing folders above it; true when it
// exists afterwards.
bool make_folders(const char *path);
