// SPDX-License-Identifier: MIT
// Writing an output file so that its path never names a half-written file.
//
// A regular output is written as a new file in the directory it will live in
// (unnamed where the file system allows it, else under a hidden, unique
// name, locked while it is written) and given the path only once complete:
// linked to it directly where nothing is there, else renamed over it. Until
// then an old file there is untouched, and after a failure it stays as it
// was.
// Replacing keeps what the user set up: the old file's permission bits (and
// owner and group where the process may set them); a symbolic link stays a
// link and the file it names is replaced (a dangling one gets it created);
// other hard links to the old file keep the old bytes. Devices, pipes and
// terminals are written directly, and so is an existing file in a directory
// where no new file may be made, since there is no other way.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <mutex>

enum class Output_Mode {
    unnamed,  // a file no path reaches; linked and renamed into place
    named,    // a hidden file beside the target; renamed into place
    direct,   // a device, pipe or terminal
    in_place, // an existing regular file, truncated and written
};

// The record lives where it was opened until committed or discarded: a
// termination signal may read its name meanwhile.
struct Output_File {
    int fd = -1;
    Output_Mode mode = Output_Mode::direct;
    bool replaces = false;    // a regular file is at the target already
    bool rename_ordered = false; // replacing: the new file's written data is on the disk before a later rename
    int old_fd = -1;          // replacing: the old file, open until the new one has its name
    char target[PATH_MAX];    // the path renamed over: the output, links followed
    char temporary[PATH_MAX]; // the hidden name, while there is one
    bool refused_in_place = false; // not opened: writing the old file in place was all that was left
    // Writes into the file go one at a time. The kernel lets one writer
    // into a file at once anyway, and the others spin on its lock while the
    // one inside waits for memory (after a program freed gigabytes, a 2 GiB
    // frame took 4.5 CPU seconds so, 2.8 with them waiting here); here they
    // sleep instead, and what they encode meanwhile still overlaps.
    mutable std::mutex writing;
};

// Whether an existing file may be truncated and written in place where no
// new file can be put in its stead, or the output is refused then (as a
// stack is: a failure would leave the old one empty or a fragment).
enum class In_Place { allowed, refused };

// Opens a new output for path; false (with nothing changed) when it cannot.
bool open_output_file(const char *path, Output_File &file, In_Place in_place = In_Place::allowed);

// Gives a new file its size and its blocks at once, where the file system
// can: a full disk then shows before the first byte is written, and writes
// into reserved blocks cost less. False when the disk or a limit has no room;
// true, with nothing done, where there is nothing to reserve (a file written
// in place or directly) or the file system cannot.
bool reserve_output_file(Output_File &file, uint64_t size);

// True when the output is a regular file, which may be written at any offset
// and by several threads at once; false for devices, pipes and terminals,
// which take their bytes in order.
bool output_takes_offsets(const Output_File &file);

// Writes all of data at offset; false on any failure. Several threads may
// write different parts of an output that takes offsets at once (they take
// turns); one that does not takes the bytes in order, so there offset must
// be where the last write ended.
bool write_output_file(const Output_File &file, const unsigned char *data, std::size_t size, uint64_t offset);

// Closes the file and puts it in place. False when any of that failed; the
// new file is then gone and the old output kept.
bool commit_output_file(Output_File &file);

// Closes the file and removes what it made: a new file goes, and a file
// written in place is left empty (a fragment could pass for an image).
void discard_output_file(Output_File &file);

// Removes the hidden files of the outputs in progress. Safe to call from a
// signal handler.
void remove_unfinished_outputs();

// A new file's hidden name is platform/hidden_name.h's: its mark is what
// tells the files of our writers from those of other programs (rsync,
// editors, a user's own ".x.tif.backup").

// Removes the hidden files (and a store's hidden folders) that writers
// killed before they finished (by SIGKILL, a crash or a power failure) left
// in folder, for targets whose names end in extension: only those with our
// mark, of this process's owner, that no running writer still holds.
void remove_abandoned_outputs(const char *folder, const char *extension);

// A scratch file beside an output, for what a run would otherwise hold in
// memory: no path reaches it (unnamed, or its hidden name removed as soon as
// it is open), so nothing of it outlives the run, however the run ends.
struct Scratch_File {
    int fd = -1;
    uint64_t size = 0; // written so far
};

// Opens one in the folder of path; false where none can be made there.
bool open_scratch_file(const char *path, Scratch_File &file);

// Appends size bytes; where they went (the size before) in at. False on any
// failure.
bool append_scratch_file(Scratch_File &file, const void *data, std::size_t size, uint64_t &at);

// Reads size bytes from offset; false unless all of them were there.
bool read_scratch_file(const Scratch_File &file, void *data, std::size_t size, uint64_t offset);

void close_scratch_file(Scratch_File &file);

// All of size bytes of data written at offset of the file a descriptor of
// this process's is open on (a scratch file's); false on any failure.
bool write_descriptor_at(int fd, const unsigned char *data, std::size_t size, uint64_t offset);
