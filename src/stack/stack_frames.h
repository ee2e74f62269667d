// SPDX-License-Identifier: MIT
// The frames of a stack, in the stack's order.
#pragma once

#include "many_files/inputs.h"
#include "many_files/options.h"

#include <unordered_set>
#include <string>
#include <vector>

// Finds the frames: files named or listed in the order given, the files
// found in each folder in natural order of their paths; every output is
// the stack's. Below a folder, the frames are the files named as most of
// its Kavio files are (their extension): one named otherwise is another
// file whatever its first bytes, and one named so that is no Kavio file is
// a frame too, which fails: one the camera never wrote whole (empty, zeros,
// a link to nothing) ends the run, rather than leave a hole in the stack.
// False, with a message, when a frame is the stack itself.
// A watch names the frames its store holds (known): they are not opened
// again to see that they are Kavio files; and is told every folder walked
// (folders), where asked.
bool collect_frames(const Run_Options &options, std::vector<Input_Item> &items,
                    const std::unordered_set<std::string> *known = nullptr,
                    std::vector<std::string> *folders = nullptr);
