// SPDX-License-Identifier: MIT
// What a veltra-batch run says of its items: each one's line in the log and
// its failure kept for the summary, and the summary.
#pragma once

#include "batch/batch_state.h"

void record(Batch &batch, const Input_Item &item, const Outcome &outcome);

// The summary line, then each failure; print_failures the failures alone.
void print_summary(Batch &batch, const Batch_Totals &totals, double elapsed);
void print_failures(Batch &batch);
