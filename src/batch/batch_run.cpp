// SPDX-License-Identifier: MIT
#include "batch/batch_run.h"

#include "batch/up_to_date.h"
#include "convert/conversion.h"
#include "kavio/kavio_reader.h"
#include "many_files/memory_budget.h"
#include "many_files/paths.h"
#include "many_files/progress.h"
#include "many_files/run_log.h"
#include "messages.h"
#include "platform/folder.h"
#include "platform/output_file.h"
#include "platform/process.h"
#include "platform/thread.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>

namespace {

// At most `limit` bytes of images held at once, and always one image.
struct Memory_Budget {
    std::mutex lock;
    std::condition_variable freed;
    uint64_t limit = 0, held = 0;
};

void take(Memory_Budget &budget, uint64_t bytes)
{
    std::unique_lock<std::mutex> hold(budget.lock);
    budget.freed.wait(hold, [&] { return budget.held == 0 || budget.held + bytes <= budget.limit; });
    budget.held += bytes;
}

void give_back(Memory_Budget &budget, uint64_t bytes)
{
    {
        std::lock_guard<std::mutex> hold(budget.lock);
        budget.held -= bytes;
    }
    budget.freed.notify_all();
}

enum class Result { stored, up_to_date, skipped, failed, interrupted, would_convert, changed };

struct Outcome {
    Result result = Result::failed;
    int16_t width = 0, height = 0;
    bool converted = false; // the frame was read and a window resolved
    Conversion_Record record;
    uint64_t bytes = 0;
    double seconds = 0;
    std::string message, comment;
    int reason = 0;         // the system's error behind the failure, or 0
    const char *why = "";   // with would_convert: why it would be
};

} // namespace

struct Batch {
    explicit Batch(const Run_Options &batch_options) : options(batch_options)
    {
    }
    const Run_Options &options;
    Batch_Totals totals;                  // of the rounds done
    // The round being converted.
    std::vector<Input_Item> *items = nullptr;
    std::vector<std::size_t> to_convert;
    std::vector<Item_Result> *results = nullptr;
    std::atomic<std::size_t> next{0};
    std::atomic<unsigned> stored{0}, up_to_date{0}, interrupted{0};
    std::atomic<uint64_t> bytes_stored{0};
    Progress progress;
    Memory_Budget memory;
    std::mutex log_lock;
    Run_Log log;
    std::vector<std::string> failures;    // "input : message", under log_lock
    unsigned unlisted_failures = 0;       // those there was no memory to list
    std::vector<std::string> would_store; // with -n: a line per input to convert, in order
    unsigned forgotten = 0;               // failures counted, then forgotten: not failures in the end
    bool log_failure_said = false;
    unsigned jobs = 1;
};

void Batch_Deleter::operator()(Batch *batch) const
{
    delete batch;
}

namespace {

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

void record(Batch &batch, const Input_Item &item, const Outcome &outcome)
{
    std::lock_guard<std::mutex> hold(batch.log_lock);
    bool unlisted = outcome.result == Result::failed; // a failure not yet in the list
    try {
        if (unlisted) {
            std::string failure = item.input + " : " + outcome.message;
            if (outcome.reason != 0)
                failure += std::string(" (") + std::strerror(outcome.reason) + ")";
            batch.failures.push_back(std::move(failure));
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

struct Input_Check {
    const Kavio_Frame &frame;
    const char *path;
    bool interrupted = false, changed = false;
};

// An interrupted run stores nothing more: a conversion in flight is dropped.
bool may_store(void *context)
{
    auto &check = *static_cast<Input_Check *>(context);
    if (interrupt_signal() != 0) {
        check.interrupted = true;
        say(stderr, "interrupted\n");
        return false;
    }
    check.changed = !kavio_input_unchanged(check.frame, check.path);
    return !check.changed;
}

// With -n: says why the input would be converted.
void would_convert(const Run_Options &options, Freshness freshness, Outcome &outcome)
{
    outcome.result = Result::would_convert;
    outcome.why = options.force ? "forced" : freshness_text(freshness);
}

// Converts the frame read where its TIFF is not up to date (with -n: says
// why it would be).
void convert_read_frame(Batch &batch, const Input_Item &item, Kavio_Frame &frame, Freshness freshness,
                        Outcome &outcome)
{
    const Run_Options &options = batch.options;
    if (freshness == Freshness::up_to_date) {
        outcome.result = Result::up_to_date;
        return;
    }
    if (options.dry_run) {
        would_convert(options, freshness, outcome);
        return;
    }
    Input_Check check{frame, item.input.c_str()};
    outcome.converted = true;
    outcome.width = frame.width;
    outcome.height = frame.height;
    outcome.comment.assign(reinterpret_cast<const char *>(frame.comment), frame.comment_length);
    if (run_conversion(frame, options.settings, item.output.c_str(), Store_Check{may_store, &check}, &outcome.record)) {
        outcome.result = Result::stored;
        File_Stamp stamp;
        if (stamp_path(item.output.c_str(), stamp))
            outcome.bytes = stamp.size;
    } else if (check.interrupted) {
        outcome.result = Result::interrupted;
    } else if (check.changed && options.watch) {
        // Being written again: the watch converts the new version once it
        // is complete.
        outcome.result = Result::changed;
    }
}

void convert_item(Batch &batch, const Input_Item &item, Outcome &outcome)
{
    const Run_Options &options = batch.options;
    File_Stamp output_stamp;
    bool tiff_there = !options.force && stamp_path(item.output.c_str(), output_stamp);
    // A TIFF that a window without the pixels can judge is judged from the
    // input's header alone: a run over TIFFs that are up to date then reads
    // no pixels at all.
    bool by_pixels = tiff_there && judging_needs_pixels(options.settings);
    Freshness freshness = !tiff_there ? Freshness::missing : by_pixels ? Freshness::not_judged
                                                                       : judge_by_header(options.settings, item);
    // Made in the same tick as the input changed: its samples tell.
    by_pixels = by_pixels || freshness == Freshness::same_time;
    if (freshness == Freshness::up_to_date) {
        outcome.result = Result::up_to_date;
        return;
    }
    if (options.dry_run && !by_pixels) {
        would_convert(options, freshness, outcome);
        return;
    }
    std::string parent = parent_of(item.output);
    if (!options.dry_run && !parent.empty() && !make_folders(parent.c_str())) {
        outcome.reason = errno;
        say(stderr, "%s : cannot make the folder\n", parent.c_str());
        return;
    }
    uint64_t held = item.stamp.size + conversion_overhead;
    take(batch.memory, held);
    Kavio_Frame frame;
    int result = read_kavio_file(item.input.c_str(), frame, worker_maps(item.stamp.size));
    if (result != 0) {
        if (options.dry_run) {
            would_convert(options, Freshness::not_judged, outcome);
            outcome.why = "input unreadable";
        } else {
            say(stderr, "something wrong -- return value is %d\n", result);
        }
    } else {
        try {
            if (by_pixels)
                freshness = judge_output(options.settings, item, frame);
            convert_read_frame(batch, item, frame, freshness, outcome);
        } catch (const std::bad_alloc &) {
            release_kavio_frame(frame);
            give_back(batch.memory, held);
            throw;
        }
    }
    release_kavio_frame(frame);
    give_back(batch.memory, held);
}

Outcome process(Batch &batch, const Input_Item &item)
{
    Outcome outcome;
    Clock::time_point start = Clock::now();
    Message_Log messages;
    gather_messages(&messages);
    try {
        convert_item(batch, item, outcome);
        outcome.message = outcome.result == Result::up_to_date ? "up to date" : message_text(messages);
    } catch (const std::bad_alloc &) {
        outcome.result = Result::failed;
        outcome.converted = false;
        outcome.reason = ENOMEM;
        outcome.message = "out of memory"; // short enough to need no memory of its own
        outcome.comment.clear();
        outcome.comment.shrink_to_fit();
    }
    gather_messages(nullptr);
    if (outcome.reason == 0)
        outcome.reason = outcome.result == Result::failed ? messages.reason : 0;
    outcome.seconds = seconds_since(start);
    return outcome;
}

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

void work(void *context)
{
    auto &batch = *static_cast<Batch *>(context);
    while (interrupt_signal() == 0) {
        std::size_t i = batch.next.fetch_add(1);
        if (i >= batch.to_convert.size())
            return;
        const Input_Item &item = (*batch.items)[batch.to_convert[i]];
        Outcome outcome = process(batch, item);
        switch (outcome.result) {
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
        case Result::failed:
        case Result::skipped: // not among the inputs converted
        case Result::changed: // neither: converted once it is complete again
            break;
        case Result::would_convert:
            try {
                batch.would_store[i] = item.input + " -> " + item.output + " (" + outcome.why + ")";
            } catch (const std::bad_alloc &) {
                outcome.result = Result::failed;
            }
            break;
        }
        // A watch says of a conversion its end interrupted that the file
        // was not converted, once, when it ends.
        bool watch_ended = batch.options.watch && outcome.result == Result::interrupted;
        if (!batch.options.dry_run && outcome.result != Result::changed && !watch_ended)
            record(batch, item, outcome);
        if (batch.results)
            (*batch.results)[batch.to_convert[i]] = item_result(outcome.result);
        note_done(batch.progress, item.stamp.size, outcome.result == Result::failed);
    }
}

// Where a killed run may have left hidden files: the folders this run
// stores into.
void clear_abandoned(const Batch &batch)
{
    std::set<std::string> folders;
    for (std::size_t i : batch.to_convert)
        folders.insert(containing_folder((*batch.items)[i].output));
    for (const std::string &folder : folders)
        remove_abandoned_outputs(folder.c_str(), ".tif");
}

void print_summary(Batch &batch, const Batch_Totals &totals, double elapsed)
{
    double bytes = double(batch.bytes_stored);
    std::fprintf(stderr, "veltra-batch: %u stored, %u up to date, %u other files, %u failed", totals.stored,
                 totals.up_to_date, totals.other, totals.failed);
    if (totals.interrupted_by)
        std::fprintf(stderr, ", %u interrupted", totals.interrupted);
    std::fprintf(stderr, "; %s converted in %.2f s (%s/s)%s\n", megabytes(bytes).c_str(), elapsed,
                 megabytes(elapsed > 0 ? bytes / elapsed : 0).c_str(), totals.interrupted_by ? "; interrupted" : "");
    std::sort(batch.failures.begin(), batch.failures.end());
    for (const std::string &failure : batch.failures)
        std::fprintf(stderr, "failed: %s\n", failure.c_str());
    if (batch.unlisted_failures > 0)
        std::fprintf(stderr, "failed: %u more, which there was no memory to name\n", batch.unlisted_failures);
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
    batch->jobs = jobs_within(batch->memory.limit / 2, conversion_overhead, jobs);
    batch->progress.start = Clock::now();
    return batch;
}

void convert_round(Batch &batch, std::vector<Input_Item> &items, bool progress_line, std::vector<Item_Result> *results)
{
    const Run_Options &options = batch.options;
    batch.items = &items;
    batch.results = results;
    if (results)
        results->assign(items.size(), Item_Result::other);
    batch.to_convert.clear();
    batch.next = 0;
    batch.progress.done = 0;
    batch.progress.bytes_total = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].kind == Item_Kind::convert) {
            batch.to_convert.push_back(i);
            batch.progress.bytes_total += items[i].stamp.size;
        }
    }
    batch.failures.reserve(batch.failures.size() + batch.to_convert.size());
    if (options.dry_run)
        batch.would_store.assign(batch.to_convert.size(), std::string());
    else
        clear_abandoned(batch);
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

    unsigned jobs = unsigned(std::min<std::size_t>(batch.jobs, std::max<std::size_t>(batch.to_convert.size(), 1)));
    share_processors(jobs);
    batch.progress.total = batch.to_convert.size();
    batch.progress.shown = progress_line && !options.quiet && !options.dry_run && standard_error_is_terminal();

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
            if (!line.empty())
                std::printf("%s\n", line.c_str());
        }
    }
    batch.items = nullptr;
    batch.results = nullptr;
}

Batch_Totals batch_totals(const Batch &batch)
{
    Batch_Totals totals = batch.totals;
    totals.stored = batch.stored;
    totals.up_to_date = batch.up_to_date;
    totals.interrupted = batch.interrupted;
    totals.failed += batch.progress.failed;
    totals.failed -= std::min(totals.failed, batch.forgotten);
    return totals;
}

void forget_failures(Batch &batch, const std::string &input)
{
    std::lock_guard<std::mutex> hold(batch.log_lock);
    std::string start = input + " : ";
    auto gone = std::remove_if(batch.failures.begin(), batch.failures.end(),
                               [&](const std::string &failure) { return failure.compare(0, start.size(), start) == 0; });
    batch.forgotten += unsigned(batch.failures.end() - gone);
    batch.failures.erase(gone, batch.failures.end());
}

void note_unconverted(Batch &batch, const Input_Item &item, const char *why)
{
    Outcome outcome;
    outcome.message = why;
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
    close_run_log(batch.log);
    Batch_Totals totals = batch_totals(batch);
    // A signal is how a watch is ended, not an interruption.
    totals.interrupted_by = options.watch ? 0 : interrupt_signal();
    totals.log_failed = batch.log.error != 0;
    say_log_failure(batch);
    if (!options.quiet && !options.dry_run)
        print_summary(batch, totals, seconds_since(batch.progress.start));
    return totals;
}

Batch_Totals run_batch(const Run_Options &options, std::vector<Input_Item> &items)
{
    Batch_Run batch = start_batch(options);
    convert_round(*batch, items, true, nullptr);
    return finish_batch(*batch);
}
