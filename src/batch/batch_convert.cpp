// SPDX-License-Identifier: MIT
#include "batch/batch_convert.h"

#include "batch/up_to_date.h"
#include "kavio/kavio_reader.h"
#include "many_files/frames_by_name.h"
#include "many_files/memory_budget.h"
#include "many_files/paths.h"
#include "messages.h"
#include "platform/process.h"

#include <chrono>
#include <cstdio>
#include <new>

namespace {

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
    // An interrupted run stores nothing more: a conversion in flight is
    // dropped.
    Input_Check check{&frame, item.input.c_str(), true, false, false};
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
    bool by_pixels = tiff_there && (judging_needs_pixels(options.settings) || options.verify);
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
            say_reader_result(result);
        }
    } else {
        try {
            if (by_pixels)
                freshness = judge_output(options.settings, item, frame, options.verify);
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

} // namespace

Outcome process(Batch &batch, const Input_Item &item)
{
    Outcome outcome;
    Clock::time_point start = Clock::now();
    Message_Log messages;
    gather_messages(&messages);
    try {
        convert_item(batch, item, outcome);
        if (outcome.result == Result::failed) {
            std::string why = why_taken_as_frame(batch.options, item);
            if (!why.empty())
                say(stderr, "%s", why.c_str());
        }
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
