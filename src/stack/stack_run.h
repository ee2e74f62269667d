// SPDX-License-Identifier: MIT
// Converting frames into one stack: checking them all first, the window,
// workers writing frames side by side, the log and the summary.
#pragma once

#include "many_files/inputs.h"
#include "many_files/options.h"
#include "platform/input_file.h"
#include "stack/experiment_axes.h"

#include <cstdint>
#include <string>

#include <vector>

struct Stack_Totals {
    bool stored = false;     // the stack is in place (with -n: it would be)
    bool log_failed = false; // the log could not be opened or written whole
    int interrupted_by = 0;  // the signal that stopped the run, or 0
    bool usage_error = false; // a store there that may not be replaced
    std::vector<File_Stamp> stamps; // each frame as the stack's record has it, once stored
    std::string frame_bytes;        // ... and the chain of their digests, where it keeps one
    std::vector<double> times;      // with --times: each frame's, from the first's
};

// One stack of a run: where it goes, its axes, and (a round of a watch)
// the frames its store holds already, as they were when stored: the
// record describes those, so that a later run sees one rewritten since,
// and they are not read again.
struct Stack_Plan {
    std::string path;
    Experiment_Axes axes;
    uint32_t stored_frames = 0;
    std::vector<File_Stamp> stored_stamps;
    std::vector<double> stored_times; // with --times: theirs, from the first frame's
    std::string stored_bytes;         // the chain of their digests, where the record keeps one
};

// Stores the frames of items as the stack plan describes, or with dry_run
// prints the frames in their order and the window.
Stack_Totals run_stack(const Run_Options &options, const Stack_Plan &plan, const std::vector<Input_Item> &items);
