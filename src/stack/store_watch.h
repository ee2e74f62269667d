// SPDX-License-Identifier: MIT
// veltra-stack --watch: a Zarr store grown in time while the camera writes,
// a time point added once every one of its frames is complete.
#pragma once

#include "many_files/options.h"

struct Watch_Totals {
    bool failed = false;      // a round stored nothing, or a frame never came whole
    bool usage_error = false; // a store there that may not be replaced, or a frame that is the store
    int interrupted_by = 0;   // the signal that ended the watch, or 0
};

// Watches options.inputs and grows the store at options.stack_path until an
// interrupt, --idle, or a failure ends it; then says what it stored.
Watch_Totals watch_store(const Run_Options &options);
