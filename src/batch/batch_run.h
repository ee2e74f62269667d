// SPDX-License-Identifier: MIT
// Converting a batch: workers, memory, progress, the log and the summary.
#pragma once

#include "batch/batch_inputs.h"
#include "batch/batch_options.h"

#include <vector>

struct Batch_Totals {
    unsigned stored = 0, up_to_date = 0, other = 0, failed = 0, interrupted = 0;
    bool log_failed = false; // the log could not be opened or written whole
    int interrupted_by = 0;  // the signal that stopped the run, or 0
};

// Converts the items, as many at once as options.jobs, and writes the log,
// the progress line and the summary as the options ask; with dry_run, prints
// what would be converted and why instead.
Batch_Totals run_batch(const Batch_Options &options, std::vector<Batch_Item> &items);
