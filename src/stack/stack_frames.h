// SPDX-License-Identifier: MIT
// The frames of a stack, in the stack's order.
#pragma once

#include "many_files/inputs.h"
#include "many_files/options.h"

#include <vector>

// Finds the frames: files named or listed in the order given, the files
// found in each folder in natural order of their paths; every output is
// the stack's. A file in a folder that is no Kavio file but is named as the
// frames are (their extension) is a frame too, which fails: one the camera
// never wrote whole (empty, zeros, a link to nothing) ends the run, rather
// than leave a hole in the stack. False, with a message, when a frame is the
// stack itself.
bool collect_frames(const Run_Options &options, std::vector<Input_Item> &items);
