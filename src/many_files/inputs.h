// SPDX-License-Identifier: MIT
// The inputs of a run over many files: every entry found below the files
// and folders named or listed, and why what is not an input is not.
#pragma once

#include "many_files/options.h"
#include "platform/folder.h"
#include "platform/input_file.h"

#include <set>
#include <unordered_set>
#include <string>
#include <vector>

enum class Item_Kind {
    convert, // a Kavio file (whole or damaged), or a file named: tried
    other,   // found in a folder and not converted: reason says why
    failed,  // a folder that could not be read, an entry that could not be examined
};

struct Input_Item {
    std::string input;
    std::string placed; // the file's path as cp -r places it below a folder it is copied into
    std::string below_folder; // its path below the folder named ('/' between parts), or its name where none was
    std::string output; // empty for what is never converted; the program's to fill in
    Item_Kind kind = Item_Kind::convert;
    std::string reason; // for other and failed
    int error = 0;      // for failed: the system's error behind it, or 0
    bool taken = true;  // by the filters, whatever it is (false: excluded)
    Entry_Kind entry = Entry_Kind::regular; // what a folder's listing found there
    File_Stamp stamp;   // the input as found, links followed: not regular, size 0, when missing
    bool second_look = false; // a watch's look at a version it handled already: up to date is not said again
    std::size_t below = 0;    // found below the below-th folder named or listed (from 1); 0: named or listed itself
};

// How a walk treats what it finds.
struct Walk_Rules {
    bool examine = true;        // files opened to see whether they start as Kavio files
    const std::unordered_set<std::string> *known = nullptr; // ... but for these, found to be before: not examined again
    bool natural_order = false; // each named folder's files in natural order of their paths
    std::vector<std::string> *folders = nullptr; // every folder walked is added, where asked
};

// Says, for each input named that ends in a quote and is not there, how
// cmd came to pass it so (a backslash before a closing quote escapes it).
void hint_at_quoted_inputs(const Run_Options &options);

// Finds the entries below the inputs: the named ones first, then the listed
// ones, each as given, folders searched recursively (their files in the
// order the platform lists them, or in natural order). A file in a folder
// is an input when the filters take it and (where examined) it starts as a
// Kavio file.
void find_inputs(const Run_Options &options, const Walk_Rules &rules, std::vector<Input_Item> &found);

enum class Magic { kavio, other, unopened };

// Whether path starts as a Kavio file does ("IM").
Magic kavio_magic(const std::string &path);
