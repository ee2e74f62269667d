// SPDX-License-Identifier: MIT
// The files a watch holds. A quarter of a million of them may be held at
// once: their records lie in one array sorted by path, their paths and
// outputs in one block of text, and an idle watch looks at neither.
#pragma once

#include "many_files/progress.h"
#include "platform/input_file.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct Tracked {
    std::size_t text = 0;     // where its path starts in the text, its output behind it, each ended by NUL
    std::size_t path_size = 0;
    File_Stamp stamp;         // as last seen
    Clock::time_point since;  // when that version was first seen
    uint64_t output_hash = 0; // of its output normalized: where two files would be stored as one
    uint64_t handled = 0;     // the version converted, judged, reported or found no Kavio file; 0: none
    bool failed = false;      // its last version failed, and is counted so
    bool look_again = false;  // handled while its stamp could not show a rewrite: judged again once it can
};

struct Tracked_Files {
    std::vector<Tracked> files; // in order of their paths
    std::vector<char> text;     // their paths and outputs
};

// A version of a file as one number, of every field same_stamp compares
// (FNV-1a; never 0, which is no version).
uint64_t version_of(const File_Stamp &stamp);

// Whether the file as it is now is not yet handled.
bool waited_for(const Tracked &file);

// Its version as it is now is handled: it is no longer waited for.
void handle(Tracked &file, const File_Stamp &version);

const char *path_of(const Tracked_Files &tracked, const Tracked &file);
const char *output_of(const Tracked_Files &tracked, const Tracked &file);

// The file held at path, or null.
Tracked *find_file(Tracked_Files &tracked, const std::string &path);

// Adds the file behind the others, with its path and output: in order of
// the paths where they are added so.
void add_file(Tracked_Files &tracked, Tracked file, std::string_view path, std::string_view output);
