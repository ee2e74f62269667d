// SPDX-License-Identifier: MIT
#include "batch/batch_run.h"

#include "batch/batch_convert.h"
#include "batch/batch_report.h"
#include "batch/batch_state.h"
#include "many_files/memory_budget.h"
#include "many_files/paths.h"
#include "platform/output_file.h"
#include "platform/process.h"
#include "platform/thread.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

// Converts items in rounds: each round fills a list of indices, and threads draw from it through
// one shared counter until it is used up or a signal arrives. The order is start_batch, then
// convert_round as often as needed, then finish_batch; run_batch does this with a single round.
// The counts, the failures and the log last for the whole run, while the item list, the results
// and the counter are set anew each round. The deleter is defined here because the header only
// declares Batch.
void Batch_Deleter::operator()(Batch *batch) const
{
    delete batch;
}

namespace {

// Whether a store failed for a reason that may pass without the input
// changing: room made on a disk, a share or device back.
bool may_pass(int error)
{
    switch (error) {
    case ENOSPC:
    case EIO:
#ifdef EDQUOT
    case EDQUOT:
#endif
#ifdef ESTALE
    case ESTALE:
#endif
#ifdef ENOTCONN
    case ENOTCONN:
#endif
#ifdef ETIMEDOUT
    case ETIMEDOUT:
#endif
        return true;
    default:
        return false;
    }
}

// Never gives failed_for_now: that depends on the errno, which work checks before it calls this.
Item_Result item_result(Result result)
{
    switch (result) {
    case Result::stored:
        return Item_Result::stored;
    case Result::up_to_date:
        return Item_Result::up_to_date;
    case Result::interrupted:
        return Item_Result::interrupted;
    case Result::changed:
        return Item_Result::changed;
    case Result::skipped:
    case Result::failed:
    case Result::would_convert:
        break;
    }
    return Item_Result::failed;
}

// Runs on each worker, or on the caller's own thread when none could be started. A signal is
// looked for only between items, so an item already taken still goes through process and the
// counting below.
void work(void *context)
{
    auto &batch = *static_cast<Batch *>(context);
    while (interrupt_signal() == 0) {
        // Each call draws a different i, so the slots of would_store and results that belong to it
        // are written by one thread and need no lock. It counts in to_convert, not in items: with
        // items 0 and 2 to convert, i = 1 means item 2.
        std::size_t i = batch.next.fetch_add(1);
        if (i >= batch.to_convert.size())
            return;
        const Input_Item &item = (*batch.items)[batch.to_convert[i]];
        Outcome outcome = process(batch, item);
        // An item looked at again and found up to date is neither counted nor recorded here, but
        // its entry in results still says up_to_date.
        bool said_before = item.second_look && outcome.result == Result::up_to_date;
        switch (said_before ? Result::skipped : outcome.result) {
        case Result::stored:
            batch.stored += 1;
            batch.bytes_stored += item.stamp.size;
            break;
        case Result::up_to_date:
            batch.up_to_date += 1;
            break;
        case Result::interrupted:
            batch.interrupted += batch.options.watch ? 0 : 1;
            break;
        // A failure is not counted in this switch: note_done is told of it below, and batch_totals
        // adds progress.failed.
        case Result::failed:
        case Result::skipped: // not among the inputs converted
        case Result::changed: // neither: converted once it is complete again
            break;
        case Result::would_convert:
            try {
                batch.would_store[i] = item.input + " -> " + item.output + " (" + outcome.why + ")";
            } catch (const std::bad_alloc &) {
                // The slot stays empty, which the printing passes over, and the item counts as
                // failed instead.
                outcome.result = Result::failed;
            }
            break;
        }
        // A watch says of a conversion its end interrupted that the file
        // was not converted, once, when it ends.
        bool watch_ended = batch.options.watch && outcome.result == Result::interrupted;
        if (!batch.options.dry_run && outcome.result != Result::changed && !watch_ended && !said_before)
            record(batch, item, outcome);
        // Indexed by the item's place in the caller's vector, not by i, so that the caller can
        // read items and results side by side.
        if (batch.results)
            (*batch.results)[batch.to_convert[i]] = outcome.result == Result::failed && may_pass(outcome.reason)
                                                        ? Item_Result::failed_for_now
                                                        : item_result(outcome.result);
        note_done(batch.progress, item.stamp.size, outcome.result == Result::failed);
    }
}

// Where a killed run may have left hidden files: the folders this run
// stores into.
void clear_abandoned(const Batch &batch)
{
    // A set, so that a folder with many outputs is cleared once. This runs before the round's
    // workers start, when none of them has an output under way.
    std::set<std::string> folders;
    for (std::size_t i : batch.to_convert)
        folders.insert(containing_folder((*batch.items)[i].output));
    for (const std::string &folder : folders)
        remove_abandoned_outputs(folder.c_str(), ".tif");
}

} // namespace

Batch_Run start_batch(const Run_Options &options)
{
    Batch_Run batch(new Batch(options));
    if (!options.dry_run && !options.log_path.empty())
        open_run_log(batch->log, options.log_path, options.arguments);
    // Half the memory the process may use for the images held at once, and
    // no more workers than can each hold their buffers in a quarter of it.
    batch->memory.limit = image_memory_budget();
    unsigned jobs = options.jobs ? options.jobs : usable_processors();
    // If the limit is 4 GiB, the overheads of all workers together have to fit in 2 GiB, however
    // many jobs were asked for.
    batch->jobs = jobs_within(batch->memory.limit / 2, conversion_overhead, jobs);
    batch->progress.start = Clock::now();
    return batch;
}

// The batch points into items and results until the round ends, so both must stay in place and
// unresized, and a batch can run only one round at a time.
void convert_round(Batch &batch, std::vector<Input_Item> &items, bool progress_line, std::vector<Item_Result> *results)
{
    const Run_Options &options = batch.options;
    batch.items = &items;
    batch.results = results;
    // Items no worker takes keep this value: those of another kind, and those still waiting when a
    // signal stops the round.
    if (results)
        results->assign(items.size(), Item_Result::other);
    batch.to_convert.clear();
    batch.next = 0;
    // progress.failed is left alone here, because batch_totals reads it as the count for all
    // rounds.
    batch.progress.done = 0;
    batch.progress.bytes_total = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].kind == Item_Kind::convert) {
            batch.to_convert.push_back(i);
            batch.progress.bytes_total += items[i].stamp.size;
        }
    }
    // Room for one failure per item to convert, so that recording one seldom has to find memory in
    // the middle of the round.
    batch.failures.reserve(batch.failures.size() + batch.to_convert.size());
    if (options.dry_run)
        batch.would_store.assign(batch.to_convert.size(), std::string());
    else
        clear_abandoned(batch);
    // What is not converted is recorded by this thread before any worker starts, which is why the
    // plain counters in totals need no lock.
    for (const Input_Item &item : items) {
        if (item.kind == Item_Kind::convert || options.dry_run)
            continue;
        Outcome outcome;
        outcome.result = item.kind == Item_Kind::failed ? Result::failed : Result::skipped;
        outcome.message = item.reason;
        outcome.reason = item.error;
        (item.kind == Item_Kind::failed ? batch.totals.failed : batch.totals.other) += 1;
        record(batch, item, outcome);
    }

    // With 8 jobs and 3 items 3 threads are enough; with no items the count is still 1, never 0.
    unsigned jobs = unsigned(std::min<std::size_t>(batch.jobs, std::max<std::size_t>(batch.to_convert.size(), 1)));
    share_processors(jobs);
    batch.progress.total = batch.to_convert.size();
    batch.progress.shown = progress_line && !options.quiet && !options.dry_run && standard_error_is_terminal();

    // Without memory for the threads the pointer is null, both loops over them are skipped, and
    // the round runs on this thread.
    std::unique_ptr<Thread[]> workers(new (std::nothrow) Thread[jobs]);
    unsigned started = 0;
    for (unsigned i = 0; workers && i < jobs; ++i)
        started += start_thread(workers[i], work, &batch) ? 1u : 0u;
    if (started == 0)
        work(&batch);
    follow_progress(batch.progress, started > 0);
    for (unsigned i = 0; workers && i < jobs; ++i)
        join_thread(workers[i]);
    end_progress(batch.progress);
    if (options.dry_run) {
        for (const std::string &line : batch.would_store) {
            // Empty for an input that needs no conversion, one never reached, or one whose line
            // there was no memory for.
            if (!line.empty())
                std::printf("%s\n", line.c_str());
        }
        // On standard error: the lines listed stay one per input.
        if (length_given(options.settings.pixel_size))
            std::fprintf(stderr, "%s: each TIFF with a pixel of %s\n", options.name,
                         length_text(options.settings.pixel_size).c_str());
    }
    // Only after the joins: until then a worker may still read items or write results.
    batch.items = nullptr;
    batch.results = nullptr;
    // A watch lives on after its rounds: what a round of many files took
    // goes back.
    batch.failures.shrink_to_fit();
    // clear would keep the capacity; swapping with an empty vector lets it go.
    std::vector<std::size_t>().swap(batch.to_convert);
}

Batch_Totals batch_totals(const Batch &batch)
{
    Batch_Totals totals = batch.totals;
    totals.stored = batch.stored;
    totals.up_to_date = batch.up_to_date;
    totals.interrupted = batch.interrupted;
    // totals.failed holds what failed without a worker, such as unreadable folders; the failed
    // conversions are added to it here.
    totals.failed += batch.progress.failed;
    // The min keeps the unsigned count from wrapping: 4 failed and 1 forgotten gives 3, while 1
    // failed and 2 forgotten gives 0.
    totals.failed -= std::min(totals.failed, batch.forgotten);
    return totals;
}

void forget_failures(Batch &batch, const std::string &input)
{
    std::lock_guard<std::mutex> hold(batch.log_lock);
    // The separator ends the match at the whole path, so that forgetting "a" leaves the failures
    // of "ab" listed.
    std::string start = input + " : ";
    auto gone = std::remove_if(batch.failures.begin(), batch.failures.end(),
                               [&](const std::string &failure) { return failure.compare(0, start.size(), start) == 0; });
    // remove_if only moves the kept entries to the front; the rest must be counted before erase
    // shortens the list.
    batch.forgotten += unsigned(batch.failures.end() - gone);
    batch.failures.erase(gone, batch.failures.end());
}

std::string listed_failure(Batch &batch, const std::string &input)
{
    std::lock_guard<std::mutex> hold(batch.log_lock);
    std::string start = input + " : ";
    // From the back, since record appends: the newest entry is met first.
    for (auto failure = batch.failures.rbegin(); failure != batch.failures.rend(); ++failure) {
        if (failure->compare(0, start.size(), start) == 0)
            return failure->substr(start.size());
    }
    return "";
}

void note_unconverted(Batch &batch, const Input_Item &item, const char *why)
{
    Outcome outcome;
    outcome.message = why;
    // Counted here because the item passes no worker and so no note_done. totals has no lock, so
    // this must not run beside another thread that changes it.
    batch.totals.failed += 1;
    record(batch, item, outcome);
}

void say_log_failure(Batch &batch)
{
    if (batch.log.error == 0 || batch.log_failure_said)
        return;
    std::fprintf(stderr, "veltra-batch: log: %s\n", std::strerror(batch.log.error));
    batch.log_failure_said = true;
}

Batch_Totals finish_batch(Batch &batch)
{
    const Run_Options &options = batch.options;
    // Closed before log.error is read below, so that an error met in closing would still count.
    close_run_log(batch.log);
    Batch_Totals totals = batch_totals(batch);
    // A signal is how a watch is ended, not an interruption.
    totals.interrupted_by = options.watch ? 0 : interrupt_signal();
    totals.log_failed = batch.log.error != 0;
    say_log_failure(batch);
    // Quiet drops the summary, never a failure.
    if (!options.quiet && !options.dry_run)
        print_summary(batch, totals, seconds_since(batch.progress.start));
    else if (!options.dry_run)
        print_failures(batch);
    return totals;
}

Batch_Totals run_batch(const Run_Options &options, std::vector<Input_Item> &items)
{
    Batch_Run batch = start_batch(options);
    convert_round(*batch, items, true, nullptr);
    return finish_batch(*batch);
}
