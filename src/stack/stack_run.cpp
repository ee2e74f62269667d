// SPDX-License-Identifier: MIT
#include "stack/stack_run.h"

#include "convert/conversion.h"
#include "convert/saturation.h"
#include "many_files/memory_budget.h"
#include "many_files/paths.h"
#include "many_files/progress.h"
#include "many_files/run_log.h"
#include "messages.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "stack/display_range.h"
#include "stack/experiment_axes.h"
#include "stack/frame_checks.h"
#include "stack/imagej.h"
#include "stack/ome_zarr.h"
#include "stack/stack_grid.h"
#include "stack/stack_passes.h"
#include "stack/stack_report.h"
#include "stack/stack_state.h"
#include "tiff/tiff_stack.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

namespace {

// Checks, plans, converts and stores; the messages of what failed are in
// run.failure. Returns whether the stack is stored (with -n: would be).
bool make_stack(Stack_Run &run, unsigned jobs, std::string &message, int &reason)
{
    const Run_Options &options = run.options;
    if (!check_frames(run))
        return false;
    if (run.writer.judged(run, jobs))
        return run.up_to_date;
    // An automatic window is the range of all the frames, found first; with
    // --saturate, the window their histogram gives.
    Output_Settings settings = options.settings;
    bool window_needs_range = !window_given(settings);
    if (window_needs_range && !run_pass(run, Stack_Pass::range, jobs))
        return false;
    Message_Log messages;
    gather_messages(&messages);
    bool resolved = true;
    if (window_needs_range) {
        std::size_t channels = window_channels(run);
        if (channels > 1)
            run.channel_windows.resize(channels);
        for (std::size_t c = 0; c < channels && resolved; ++c) {
            Conversion_Record &window = channels > 1 ? run.channel_windows[c] : run.window;
            Output_Settings own = settings;
            window.range = stack_range(run, c, channels);
            resolved = run.histograms.empty() ||
                       saturated_window_ends(run.histograms[c].get(), own.saturate, own.from, own.to);
            window.from = own.from;
            window.to = own.to;
            resolved = resolved && resolve_stack_window(own, window);
            if (channels == 1)
                settings = own; // which the check after the conversion takes
        }
        run.window.range = stack_range(run);
        run.histograms.clear();
    } else {
        run.window.from = settings.from;
        run.window.to = settings.to;
    }
    run.window_resolved = resolved && window_needs_range && run.channel_windows.empty();
    // The output the writer plans, opens, has every frame converted into,
    // and puts in place.
    const Stack_Writer &writer = run.writer;
    bool failed_pass = false;
    bool planned = resolved && writer.plan(run, settings, jobs, messages, failed_pass);
    if (failed_pass)
        return false;
    if (planned && options.dry_run) {
        gather_messages(nullptr);
        print_plan(run);
        return true;
    }
    bool opened = planned && writer.open(run);
    gather_messages(nullptr);
    if (!opened) {
        writer.discard(run);
        return keep_failure(run, messages, message, reason);
    }
    if (!run_pass(run, Stack_Pass::convert, jobs)) {
        writer.discard(run);
        return run.stack_failed && keep_failure(run, run.stack_failure, message, reason);
    }
    messages = Message_Log{};
    gather_messages(&messages);
    bool stored = window_reached(run, settings) && writer.finish(run, settings);
    if (!stored)
        writer.discard(run);
    gather_messages(nullptr);
    return stored || keep_failure(run, messages, message, reason);
}

// What of the store frame index is part of, as the shards share the
// store out: the plane itself, or in NGFF 0.5 the shard file that holds it
// (no two runs write one file).
std::size_t shard_part(const Stack_Run &run, std::size_t index)
{
    if (!run.options.settings.ngff_05)
        return index;
    std::vector<uint64_t> at = present_coordinates(run.plan.axes, index), outer;
    for (const Named_Axis &axis : present_axes(run.plan.axes))
        outer.push_back(axis.size);
    return at.empty() ? 0 : std::size_t(at[0] / shard_span(run.options.settings, outer));
}

// The frames of the listing, each with what it is to this run, and the
// progress's totals of those it stores.
void take_frames(Stack_Run &run, const std::vector<Input_Item> &items)
{
    const Run_Options &options = run.options;
    for (const Input_Item &item : items) {
        if (item.kind != Item_Kind::convert)
            continue;
        Stack_Frame frame;
        frame.item = &item;
        // Each shard stores every shards-th plane of the one listing (in a
        // store of NGFF 0.5, every plane of every shards-th shard file); a
        // round of a watch, the planes not yet in the store.
        std::size_t index = run.frames.size();
        frame.role = index < run.plan.stored_frames ? Frame_Role::in_store
                     : options.shards > 0 && shard_part(run, index) % options.shards != options.shard - 1
                         ? Frame_Role::other_shard
                         : Frame_Role::stored_here;
        run.frames.push_back(frame);
        bool own = frame.role == Frame_Role::stored_here;
        run.progress.bytes_total += own ? item.stamp.size : 0;
        run.progress.total += own ? 1 : 0;
    }
    run.progress.unit = "frames";
    run.progress.shown = !options.quiet && !options.dry_run && standard_error_is_terminal();
}

// Says what of the listing could not be read, and logs what is no frame;
// the count of those that failed.
unsigned log_other_entries(Stack_Run &run, const std::vector<Input_Item> &items)
{
    unsigned failed_entries = 0;
    for (const Input_Item &item : items) {
        if (item.kind == Item_Kind::convert || run.options.dry_run)
            continue;
        bool failed = item.kind == Item_Kind::failed;
        failed_entries += failed ? 1 : 0;
        if (failed)
            std::fprintf(stderr, "%s : %s\n", item.input.c_str(), item.reason.c_str());
        Input_Report report;
        report.input = item.input;
        report.status = failed ? "failed" : "skipped";
        report.message = item.reason;
        write_log_line(run.log, input_line(run.log, report));
    }
    return failed_entries;
}

// The workers: as many as pay, as the memory holds each one's frame (the
// largest stored here: a watch's frames in the store are not looked at)
// and buffers, no more than the frames.
unsigned stack_jobs(const Stack_Run &run)
{
    const Run_Options &options = run.options;
    uint64_t frame_size = 0;
    for (const Stack_Frame &frame : run.frames)
        frame_size = std::max(frame_size, frame.item->stamp.size);
    unsigned jobs = options.jobs ? options.jobs : run.writer.writers(options.settings, usable_processors());
    uint64_t per_job = frame_size + run.writer.memory(options.settings, frame_size) + conversion_overhead;
    jobs = jobs_within(image_memory_budget(), per_job, jobs);
    return unsigned(std::min<std::size_t>(jobs, run.frames.size()));
}

// What the log and the summary give as the reason nothing was stored,
// where the run gave none: the first failed frame's message, or the
// interrupt, or the run's own failure.
std::string failure_message(const Stack_Run &run, bool interrupted)
{
    for (const Stack_Frame &frame : run.frames) {
        if (frame.failed) {
            // Most messages name the frame already.
            const std::string &path = frame.item->input;
            bool named = frame.message.compare(0, path.size() + 3, path + " : ") == 0;
            return named ? frame.message : path + " : " + frame.message;
        }
    }
    return interrupted ? "interrupted" : run.failure_message;
}

} // namespace

Stack_Totals run_stack(const Run_Options &options, const Stack_Plan &plan, const std::vector<Input_Item> &items)
{
    Stack_Totals totals;
    Stack_Run run(options, plan);
    take_frames(run, items);
    if (!options.dry_run) {
        if (!options.log_path.empty())
            open_run_log(run.log, options.log_path, options.arguments);
        // What a killed run may have left where a new file has a hidden name
        // until it is complete.
        std::string name = base_name(run.plan.path);
        std::size_t dot = name.rfind('.');
        if (dot != std::string::npos && dot > 0)
            remove_abandoned_outputs(containing_folder(run.plan.path).c_str(), name.substr(dot).c_str());
    }
    unsigned failed_entries = log_other_entries(run, items);
    std::string message;
    int reason = 0;
    bool stored = false;
    Clock::time_point start = Clock::now();
    if (failed_entries > 0) {
        message = "an input could not be read";
    } else if (run.frames.empty()) {
        auto unnamed = std::count_if(items.begin(), items.end(),
                                     [](const Input_Item &item) { return item.reason == not_named_as_asked; });
        if (unnamed > 0)
            std::fprintf(stderr, "%s: %zu files found, none named as --dimensions asks; nothing stored\n",
                         options.name, std::size_t(unnamed));
        else
            std::fprintf(stderr, "%s: no Kavio files found; nothing stored\n", options.name);
        message = "no frames";
    } else {
        unsigned jobs = stack_jobs(run);
        share_processors(jobs);
        try {
            stored = make_stack(run, jobs, message, reason);
        } catch (const std::bad_alloc &) {
            // What was had is given back; the summary and the log, which
            // need little, still say what became of the run.
            run.writer.discard(run);
            release_slice_labels(run.labels);
            stored = false;
            message = "out of memory";
            reason = ENOMEM;
        }
        end_progress(run.progress);
        if (!run.failure.empty())
            std::fputs(run.failure.c_str(), stderr);
    }
    double elapsed = seconds_since(start);
    bool interrupted = interrupt_signal() != 0;
    for (Stack_Frame &frame : run.frames)
        frame.interrupted = interrupted && !frame.failed;
    if (message.empty() && !stored)
        message = failure_message(run, interrupted);
    totals.usage_error = run.usage_error;
    if (options.dry_run) {
        if (run.up_to_date)
            std::printf("%s: up to date\n", run.plan.path.c_str());
        totals.stored = stored;
        return totals;
    }
    uint64_t bytes = 0;
    for (const Stack_Part &part : run.parts)
        bytes += part.bytes;
    log_frames(run, stored, "not stored: " + (message.empty() ? std::string("the stack failed") : message));
    log_stack(run, stored, elapsed, stored ? "" : message, reason);
    release_slice_labels(run.labels);
    close_run_log(run.log);
    if (stored)
        run.writer.notes(run);
    totals.stored = stored;
    for (const Stack_Frame &frame : run.frames)
        totals.stamps.push_back(stored ? frame.stamp : File_Stamp{});
    totals.times = run.times;
    totals.frame_bytes = stored ? run.frame_bytes : "";
    // A signal after the stack is in place comes too late to stop it: the
    // status says what was stored.
    totals.interrupted_by = stored ? 0 : interrupt_signal();
    totals.log_failed = run.log.error != 0;
    if (totals.log_failed)
        std::fprintf(stderr, "%s: log: %s\n", options.name, std::strerror(run.log.error));
    if (!options.quiet)
        print_summary(run, stored, bytes, elapsed, reason);
    return totals;
}
