// SPDX-License-Identifier: MIT
// What a batch converts: every entry found, where each TIFF goes, and why
// what is not converted is not.
#pragma once

#include "many_files/options.h"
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

// Finds the frames of a stack: files named or listed in the order given,
// the files found in each folder in natural order of their paths; every
// output is the stack's.
bool collect_frames(const Batch_Options &options, std::vector<Batch_Item> &items);

// The entries below the inputs, as collect_items finds them but without
// opening any file (so that a watch may list them often): the files the
// filters take are all Kavio inputs here, each with the stamp its listing
// gave (if any). Adds every folder walked to folders.
void list_watched(const Batch_Options &options, std::vector<Batch_Item> &found, std::vector<std::string> &folders);

enum class Magic { kavio, other, unopened };

// Whether path starts as a Kavio file does ("IM").
Magic kavio_magic(const std::string &path);

// What a conversion holds besides its image: the writers' buffers, which
// its thread keeps for the next one (see platform/work_buffer.h).
constexpr uint64_t conversion_overhead = uint64_t(4) << 20;

// The memory the images held at once may take: half of what the process may
// use, or 4 GiB where that is not known.
uint64_t image_memory_budget();

// Whether a worker maps an input of this size, or reads it into the heap:
// many workers mapping and unmapping small files in one process wait on
// one another for its address space, while the heap's memory each worker
// reuses. Large files are faster mapped.
bool worker_maps(uint64_t size);
