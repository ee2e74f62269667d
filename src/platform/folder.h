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
// link leads to, where the listing learnt it (null elsewhere). An entry
// the listing itself says is a regular file, and of which known(context,
// name) says its stamp is not needed, is not examined further (no stamp).
// False, with errno set, when the folder cannot be read, or its listing
// broke off.
bool list_folder(const char *path,
                 void (*visit)(void *context, const char *name, Entry_Kind kind, const File_Stamp *stamp),
                 void *context, bool (*known)(void *context, const char *name) = nullptr);

// The process's working folder; "" when it cannot be told.
std::string working_folder();

// Whether path names a folder, links followed.
bool is_folder(const char *path);

// Makes the folder at path and any missing folders above it; true when it
// exists afterwards.
bool make_folders(const char *path);

// Removes the folder at path with all it holds (symbolic links removed,
// never followed); true once nothing is at path.
bool remove_folder_tree(const char *path);

// Renames the folder at from to to, where nothing is; false, with errno set
// (ENOENT where from is not there), where it cannot.
bool rename_folder(const char *from, const char *to);

// Puts the complete folder at built in place at target: renamed there, or
// over a folder there already, the two exchanged at once where the system
// can (Linux, macOS), else the old one first moved aside to built's name.
// With replaced, built then names the old folder, for the caller to
// remove. False, with errno set, where nothing changed.
bool place_folder(const char *built, const char *target, bool &replaced);

// A new folder being built under a hidden name, held while it is: a later
// run takes one that no running builder holds for one a killed builder
// left (see remove_abandoned_outputs).
struct Held_Folder {
    int fd = -1;
};

// Makes the folder at path, which must not exist yet, and holds it; false,
// with errno set (EEXIST where something is there), where it cannot.
bool make_held_folder(const char *path, Held_Folder &held);
void let_go_of_folder(Held_Folder &held);

// Waits until every file under the folder at path is on the disk, before a
// folder that replaces another takes its place; false where that failed.
bool sync_folder_tree(const char *path);
