// SPDX-License-Identifier: MIT
// A stack split by --max-file-size into files each small enough: where the
// frames are split, each file's name, and the file of a frame.
#pragma once

#include "stack/stack_state.h"

#include <cstdint>
#include <functional>
#include <string>

// File k's name: the stack's own for 0, else with _k before its extension
// (before .ome.tif for an OME-TIFF).
std::string part_path(const std::string &path, std::size_t k);

// The most bytes the frames first .. first + count - 1 take as one file
// while run.parts are as they are.
using Largest_Part = std::function<uint64_t(uint32_t first, uint32_t count)>;

// Sets run.parts: the one file, or with a size limit as few as hold the
// frames in whole units of unit frames (a hyperstack's time point), each
// of the most frames largest says fit. False where one unit alone is too
// large. A file's size may depend on the others' (OME-XML names them all):
// the split is repeated until it is the one its sizes were found with.
bool plan_parts(Stack_Run &run, uint64_t most_bytes, uint32_t unit, const Largest_Part &largest);

// The file of run.parts frame index goes into.
Stack_Part &part_of(Stack_Run &run, uint32_t index);
