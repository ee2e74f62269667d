// SPDX-License-Identifier: MIT
// What a batch converts: the inputs found, where each TIFF goes, and which
// are up to date already.
#pragma once

#include "batch/batch_options.h"
#include "platform/input_file.h"

#include <string>
#include <vector>

enum class Item_Kind {
    convert,      // to be converted
    up_to_date,   // its TIFF is newer than the input
    not_kavio,    // found in a folder, and no whole Kavio file
    unreadable,   // a folder that could not be read
};

struct Batch_Item {
    std::string input;
    std::string output; // empty for what is never converted
    Item_Kind kind = Item_Kind::convert;
    File_Stamp stamp;   // the input as found: not regular, size 0, when missing
};

// Finds the inputs: files as named, folders searched recursively, in a
// stable order (by path), each file once; then takes the shard asked for.
// False, with a message, when two inputs would be stored under one name, or
// one over itself: nothing is converted then.
bool collect_items(const Batch_Options &options, std::vector<Batch_Item> &items);
