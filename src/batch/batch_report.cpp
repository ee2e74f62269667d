// SPDX-License-Identifier: MIT
#include "batch/batch_report.h"


#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

// Turns each item's outcome into a line of the log and, where it failed, an entry in a list of
// failures, then prints the totals and that list on standard error. Recording takes log_lock, so
// workers may do it at the same time. Printing takes no lock and sorts the shared list in place,
// so no worker may be recording meanwhile.
const char *status_text(Result result)
{
    switch (result) {
    case Result::stored:
        return "stored";
    case Result::up_to_date:
    case Result::skipped:
        return "skipped";
    case Result::interrupted:
        return "interrupted";
    case Result::failed:
    // Neither of these two reaches the log, as work keeps them from record. They are named,
    // without a default, so that a compiler can warn of a Result added later and forgotten here.
    case Result::would_convert:
    case Result::changed:
        break;
    }
    return "failed";
}

// Called with log_lock held.
void log_outcome(Batch &batch, const Input_Item &item, const Outcome &outcome)
{
    if (!batch.log.logging)
        return;
    Input_Report report;
    report.input = item.input;
    report.output = item.output;
    report.status = status_text(outcome.result);
    report.converted = outcome.converted;
    report.width = outcome.width;
    report.height = outcome.height;
    report.bits = batch.options.settings.bits;
    report.record = outcome.record;
    report.bytes = outcome.bytes;
    report.seconds = outcome.seconds;
    report.message = outcome.message;
    report.comment = outcome.comment;
    report.reason = outcome.reason;
    write_log_line(batch.log, input_line(batch.log, report));
}

} // namespace

void record(Batch &batch, const Input_Item &item, const Outcome &outcome)
{
    std::lock_guard<std::mutex> hold(batch.log_lock);
    bool unlisted = outcome.result == Result::failed; // a failure not yet in the list
    try {
        if (unlisted) {
            // forget_failures and listed_failure find an input's entries by this very start, the
            // path and " : ", so the three must change together.
            std::string failure = item.input + " : " + outcome.message;
            if (outcome.reason != 0)
                failure += std::string(" (") + std::strerror(outcome.reason) + ")";
            batch.failures.push_back(std::move(failure));
            // Cleared once the entry is in the list: if memory then runs out for the log line, the
            // failure is not counted a second time as unlisted.
            unlisted = false;
        }
        log_outcome(batch, item, outcome);
    } catch (const std::bad_alloc &) {
        // Counted still; the line and the name are what cannot be had.
        if (unlisted)
            batch.unlisted_failures += 1;
        if (batch.log.logging)
            batch.log.error = ENOMEM;
        batch.log.logging = false;
    }
}

void print_summary(Batch &batch, const Batch_Totals &totals, double elapsed)
{
    // The sizes of the inputs that were stored, as work adds them up, not those of their TIFFs.
    double bytes = double(batch.bytes_stored);
    std::fprintf(stderr, "veltra-batch: %u stored, %u up to date, %u other files, %u failed", totals.stored,
                 totals.up_to_date, totals.other, totals.failed);
    if (totals.interrupted_by)
        std::fprintf(stderr, ", %u interrupted", totals.interrupted);
    std::fprintf(stderr, "; %s converted in %.2f s (%s/s)%s\n", megabytes(bytes).c_str(), elapsed,
                 megabytes(elapsed > 0 ? bytes / elapsed : 0).c_str(), totals.interrupted_by ? "; interrupted" : "");
    print_failures(batch);
}

void print_failures(Batch &batch)
{
    // Workers finish in no fixed order; sorting groups the failures by path.
    std::sort(batch.failures.begin(), batch.failures.end());
    for (const std::string &failure : batch.failures)
        std::fprintf(stderr, "failed: %s\n", failure.c_str());
    if (batch.unlisted_failures > 0)
        std::fprintf(stderr, "failed: %u more, which there was no memory to name\n", batch.unlisted_failures);
}
