// SPDX-License-Identifier: MIT
// What a batch converts: every entry found, where each TIFF goes, and why
// what is not converted is not.
#pragma once

#include "batch/batch_options.h"
#include "platform/input_file.h"

#include <string>
#include <vector>

enum class Item_Kind {
    convert, // a Kavio file (whole or damaged), or a file named: tried
    other,   // found in a folder and not converted: reason says why
    failed,  // a folder that could not be read, an entry that could not be examined
};

struct Batch_Item {
    std::string input;
    std::string output; // empty for what is never converted
    Item_Kind kind = Item_Kind::convert;
    std::string reason; // for other and failed
    File_Stamp stamp;   // the input as found, links followed: not regular, size 0, when missing
};

// Finds the inputs: files as named, folders searched recursively, in a
// stable order (by path); each input once per output. Then takes the shard
// asked for: the Kavio inputs partitioned among the shards, and so is the
// rest, so that every entry is accounted for by one shard. False, with a
// message, when two inputs would be stored under one name, or one over
// itself, or a listed path leads out of the output folder: nothing is
// converted then.
bool collect_items(const Batch_Options &options, std::vector<Batch_Item> &items);
