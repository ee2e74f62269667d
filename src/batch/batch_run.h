// SPDX-License-Identifier: MIT
// Converting a batch: workers, memory, progress, the log and the summary.
#pragma once

#include "many_files/inputs.h"
#include "many_files/options.h"

#include <memory>
#include <string>
#include <vector>

struct Batch_Totals {
    unsigned stored = 0, up_to_date = 0, other = 0, failed = 0, interrupted = 0;
    bool log_failed = false; // the log could not be opened or written whole
    int interrupted_by = 0;  // the signal that stopped the run, or 0
};

// Converts the items, as many at once as options.jobs, and writes the log,
// the progress line and the summary as the options ask; with dry_run, prints
// what would be converted and why instead.
Batch_Totals run_batch(const Run_Options &options, std::vector<Input_Item> &items);

// The same in parts, for a run that converts in rounds (--watch): a run
// with its log open, rounds of items, then the summary.
struct Batch;
struct Batch_Deleter {
    void operator()(Batch *batch) const;
};
using Batch_Run = std::unique_ptr<Batch, Batch_Deleter>;

Batch_Run start_batch(const Run_Options &options);

// What became of an item of a round.
enum class Item_Result {
    stored, up_to_date, failed, interrupted,
    failed_for_now, // failed for a reason that may pass (a full disk, a share that dropped): counted as failed
    changed, // with --watch: the input changed while it was converted; nothing said or counted
    other,   // not a Kavio input
};

// Converts a round of items, the progress line drawn where asked; with
// results, tells what became of each item.
void convert_round(Batch &batch, std::vector<Input_Item> &items, bool progress_line,
                   std::vector<Item_Result> *results);

// The totals of the rounds so far.
Batch_Totals batch_totals(const Batch &batch);

// What finally became of an input that failed before (a frame a watch
// reported short, then converted once complete; a folder unreadable for a
// while): its failures are no longer counted nor listed.
void forget_failures(Batch &batch, const std::string &input);

// The last failure listed of an input (its message and reason), or "".
std::string listed_failure(Batch &batch, const std::string &input);

// An input that a watch ended before it converted: counted as failed,
// logged and listed with why.
void note_unconverted(Batch &batch, const Input_Item &item, const char *why);

// Says on standard error, once, that the log could not be written, as soon
// as that is known: a long run goes on storing TIFFs without it.
void say_log_failure(Batch &batch);

// Closes the log and prints the summary.
Batch_Totals finish_batch(Batch &batch);
