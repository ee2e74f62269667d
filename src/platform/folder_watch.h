// SPDX-License-Identifier: MIT
// Being woken when a folder changes. Only a hint: a change written by another
// host to a network share is never told, so a watcher polls as well and
// lets a notice only shorten the wait.
#pragma once

struct Folder_Watch {
    int fd = -1; // Linux: the inotify instance; -1 where there is none
};

// Starts noticing changes, where the system tells them (Linux's inotify,
// one watch per folder, none per file); elsewhere nothing is noticed.
void open_folder_watch(Folder_Watch &watch);

// Adds a folder to be noticed; false when it cannot be (no notices here,
// or the system's limit of watches reached): polling still sees it.
bool watch_folder(Folder_Watch &watch, const char *path);

// Whether a watch of the folder at path notices every change made to what
// it holds: on a local file system, where every write passes through this
// system; never for network and FUSE file systems, whose other writers it
// does not see, nor where there are no notices.
bool notices_every_change(const char *path);

// Waits up to seconds, or until a change in a watched folder is noticed, or
// a signal arrives; true when a change was noticed.
bool wait_for_change(Folder_Watch &watch, double seconds);

void close_folder_watch(Folder_Watch &watch);
