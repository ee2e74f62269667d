// SPDX-License-Identifier: MIT
// Converting frames into one stack: checking them all first, the window,
// workers writing frames side by side, the log and the summary.
#pragma once

#include "many_files/inputs.h"
#include "many_files/options.h"

#include <vector>

struct Stack_Totals {
    bool stored = false;     // the stack is in place (with -n: it would be)
    bool log_failed = false; // the log could not be opened or written whole
    int interrupted_by = 0;  // the signal that stopped the run, or 0
    bool usage_error = false; // a store there that may not be replaced
};

// Stores the frames of items as the stack at options.stack_path, or with
// dry_run prints the frames in their order and the window.
Stack_Totals run_stack(const Run_Options &options, const std::vector<Input_Item> &items);
