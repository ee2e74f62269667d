// SPDX-License-Identifier: MIT
// Folders: what they hold, and making them.
#pragma once

enum class Entry_Kind { regular, folder, other };

// Calls visit(context, name, kind) for every entry of the folder at path but
// "." and ".."; a symbolic link is `other`, whatever it names, so that a
// walk never loops. False when the folder cannot be read.
bool list_folder(const char *path, void (*visit)(void *context, const char *name, Entry_Kind kind), void *context);

// Whether path names a folder, links followed.
bool is_folder(const char *path);

// Makes the folder at path and any missing folders above it; true when it
// exists afterwards.
bool make_folders(const char *path);
