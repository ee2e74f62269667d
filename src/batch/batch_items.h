// SPDX-License-Identifier: MIT
// What a batch converts: every entry found, and where each TIFF goes.
#pragma once

#include "many_files/inputs.h"
#include "many_files/options.h"

#include <string>
#include <vector>

// Finds the inputs: files as named, folders searched recursively, in a
// stable order (by path); each input once per output. Then takes the shard
// asked for: the Kavio inputs partitioned among the shards, and so is the
// rest, so that every entry is accounted for by one shard. False, with a
// message, when two inputs would be stored under one name, or one over
// itself, or a listed path leads out of the output folder: nothing is
// converted then.
bool collect_items(const Run_Options &options, std::vector<Input_Item> &items);

// The entries below the inputs, as collect_items finds them but without
// opening any file (so that a watch may list them often): the files the
// filters take are all Kavio inputs here, each with the stamp its listing
// gave (if any). Adds every folder walked to folders.
void list_watched(const Run_Options &options, std::vector<Input_Item> &found, std::vector<std::string> &folders);
