// SPDX-License-Identifier: MIT
// An experiment's frames arranged by --dimensions: the places their names
// give, checked to fill the grid of positions, times, channels and z
// planes, and put in each position's hyperstack in ImageJ's order (channel
// fastest, then z, then time).
#pragma once

#include "many_files/inputs.h"
#include "many_files/options.h"
#include "stack/experiment_axes.h"

#include <string>
#include <vector>

struct Stack_Position {
    std::string stack_path;        // OUTPUT with its {p} filled in
    Experiment_Axes axes;
    std::vector<Input_Item> items; // the frames in order, then (for the first) the other files
};

enum class Arranged { ok, failed, usage_error };

// Why a file found is no frame of the hyperstack.
constexpr char not_named_as_asked[] = "not named as --dimensions asks";

// Arranges the frames of items, named otherwise made other files; failed
// after saying why (two frames for one plane, or a plane no frame has), or
// usage_error (--channels naming a channel no frame has, or one twice).
Arranged arrange_frames(const Run_Options &options, std::vector<Input_Item> &items,
                        std::vector<Stack_Position> &positions);

// The stacks the frames of items make: with --dimensions as arrange_frames
// finds them, else the one flat stack; items are moved into them.
Arranged arrange_stacks(const Run_Options &options, std::vector<Input_Item> &items,
                        std::vector<Stack_Position> &positions);
