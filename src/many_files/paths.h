// SPDX-License-Identifier: MIT
// Paths as the batch programs take them apart and make them: with this
// system's separator ('\' on Windows, which also takes '/'), keeping the
// separators a user gave as given.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The last part of path: "x.kav" of "a/x.kav"; "" when it ends in a separator.
std::string base_name(const std::string &path);

// The extension of a name: from its last dot on (".kav" of "a.b.kav"); ""
// when it has none, and for a name whose only dot leads it (".notes").
std::string extension_of(const std::string &name);

// Whether name ends in end (written in lower case), its letters of any
// case, and is more than that.
bool ends_in(const std::string &name, const std::string &end);

// All of path up to and with its last separator: "a/" of "a/x.kav", "" of "x.kav".
std::string folder_part(const std::string &path);

// The folder that holds path, without the separator ("a" of "a/x.kav"); ""
// for a bare name and for what lies in the root.
std::string parent_of(const std::string &path);

// The folder that holds path, to be opened: its parent, "." for a bare
// name, the root for what lies in it.
std::string containing_folder(const std::string &path);

// name in folder, with this system's separator between them where folder
// does not end in one; name alone for an empty folder.
std::string joined(const std::string &folder, const std::string &name);

// The parts between separators, empty ones left out.
std::vector<std::string> path_parts(const std::string &path);

// path with "." and "folder/.." taken out and separators single, so that
// two spellings of one path compare equal.
std::string normalized_path(const std::string &path);

// A listed path as it is kept below a folder it is copied into: without
// leading separators, a drive and "."; false when a ".." in it would lead
// out of that folder.
bool kept_path(const std::string &path, std::string &kept);

// path from the root: the working folder before it where it is relative,
// then normalized, so that every spelling of one path compares equal.
std::string absolute_path(const std::string &path);
// ... with the working folder given, for many paths at once.
std::string absolute_path(const std::string &path, const std::string &working);

// Whether path begins at the root (a separator first, or a drive on Windows).
bool is_rooted(const std::string &path);

// Natural order, as `ls -v` and file managers sort: runs of digits compare
// by their value ("frame_2" before "frame_10"), the rest byte by byte; names
// equal so ("01", "1") by their bytes.
bool natural_less(std::string_view a, std::string_view b);
