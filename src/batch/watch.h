// SPDX-License-Identifier: MIT
// veltra-batch --watch: converting the frames a camera writes into the
// folders, each once it is complete, for as long as the run lasts.
#pragma once

#include "batch/batch_run.h"
#include "many_files/inputs.h"
#include "many_files/options.h"

// A normal run over the items collected (leaving the files that are still short or
// were changed within the settle time to the watch), then rounds of the
// files that appear or change, each converted once per version once it is
// complete: as long as its header says and unchanged for options.settle
// seconds. Ends on SIGINT, SIGTERM or SIGHUP, or after options.idle seconds
// without a new complete file; then prints the summary.
Batch_Totals watch_folders(const Run_Options &options, std::vector<Input_Item> &items);
