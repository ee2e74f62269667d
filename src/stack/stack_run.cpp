// SPDX-License-Identifier: MIT
#include "stack/stack_run.h"

#include "byte_order.h"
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
#include "stack/frame_checks.h"
#include "stack/imagej.h"
#include "stack/ome.h"
#include "stack/stack_grid.h"
#include "stack/stack_parts.h"
#include "stack/stack_passes.h"
#include "stack/stack_report.h"
#include "stack/stack_state.h"
#include "stack/stack_store.h"
#include "tiff/tiff_stack.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

namespace {

// The tags of the file of the frames first .. first + count - 1, file of
// run.parts.
Stack_Tags stack_tags(Stack_Run &run, uint32_t first, uint32_t count, std::size_t file, int32_t min, int32_t max)
{
    Output_Settings settings = run.options.settings;
    settings.interval = series_interval(run);
    bool with_times = !run.times.empty();
    std::string description = makes_ome_tiff(run.options)
                                  ? ome_xml(run, settings.interval, file)
                                  : imagej_description(count, min, max, settings, part_axes(run.plan.axes, count));
    const std::vector<std::string> &channels = run.plan.axes.channel_names;
    // The plan's tags are as long: as many ranges, found later.
    run.channel_ranges.resize(display_channels(run) > 1 ? 2 * display_channels(run) : 0);
    Stack_Tags tags = imagej_tags(description, run.labels, first, count,
                                  settings.keep_comment || settings.compression.deflate || with_times ||
                                      !channels.empty(),
                                  run.label_block, with_times ? &run.times : nullptr, &channels,
                                  makes_ome_tiff(run.options) ? nullptr : &run.channel_ranges);
    tags.resolution = stack_resolution(settings);
    return tags;
}

// The most bytes a file of the frames first .. first + count - 1 takes,
// its display range min .. max.
uint64_t largest_part(Stack_Run &run, uint32_t first, uint32_t count, int32_t min, int32_t max)
{
    Tiff_Stack like;
    like.width = run.width;
    like.height = run.height;
    like.bits = run.options.settings.bits;
    like.compression = run.options.settings.compression;
    like.imagej_layout = run.options.imagej_layout;
    return largest_stack_size(like, count, stack_tags(run, first, count, 0, min, max));
}

// Discards every file written so far; old files at their paths are kept.
void discard_parts(Stack_Run &run)
{
    for (Stack_Part &part : run.parts)
        discard_tiff_stack(part.stack);
}

// Checks, plans, converts and stores; the messages of what failed are in
// run.failure. Returns whether the stack is stored (with -n: would be).
bool make_stack(Stack_Run &run, unsigned jobs, std::string &message, int &reason)
{
    const Run_Options &options = run.options;
    if (!check_frames(run))
        return false;
    if (makes_store(options) && run.plan.stored_frames == 0 && store_judged(run))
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
    if (makes_store(options)) {
        gather_messages(nullptr);
        return resolved ? make_store(run, settings, jobs, message, reason)
                        : keep_failure(run, messages, message, reason);
    }
    // Split where a file would pass --max-file-size: a hyperstack between
    // time points, so that each file is one ImageJ opens alone.
    uint32_t unit = uint32_t(split_unit(run.plan.axes));
    auto split_with = [&](int32_t min, int32_t max) {
        return plan_parts(run, options.max_file_size, unit, [&](uint32_t first, uint32_t count) {
            return largest_part(run, first, count, min, max);
        });
    };
    // Planned with the display range at its longest ("max=65535.0"), which
    // the frames tell only once read; where that alone splits the stack
    // otherwise than its shortest would, the range is found first, so that
    // all that fits is one file.
    bool planned = resolved && split_with(65535, 65535);
    std::size_t longest = run.parts.size();
    if (planned && longest > 1 && split_with(0, 0) && run.parts.size() < longest) {
        gather_messages(nullptr);
        if (!(settings.bits == 8 && window_needs_range) && !run_pass(run, Stack_Pass::display_range, jobs))
            return false;
        gather_messages(&messages);
        int32_t min = 0, max = 0;
        display_range(run, min, max);
        run.histograms.clear(); // the conversion counts them again
        planned = split_with(min, max);
    } else if (planned) {
        planned = split_with(65535, 65535);
    }
    if (resolved && !planned)
        say(stderr, "%s : file not stored: %s of the stack (with its tags) takes more than --max-file-size.\n",
            run.plan.path.c_str(), unit > 1 ? "one time point" : "one frame");
    // Each file is planned as it would be written.
    for (std::size_t k = 0; planned && k < run.parts.size(); ++k) {
        Stack_Part &part = run.parts[k];
        part.stack.imagej_layout = options.imagej_layout;
        part.stack.compression = settings.compression;
        planned = plan_tiff_stack(run.width, run.height, settings.bits, part.count,
                                  stack_tags(run, part.first, part.count, k, 65535, 65535), part.stack);
        if (!planned)
            say(stderr, "%s : file not stored.\n", part.path.c_str());
    }
    if (planned && options.dry_run) {
        gather_messages(nullptr);
        print_plan(run);
        return true;
    }
    bool opened = planned;
    for (std::size_t k = 0; opened && k < run.parts.size(); ++k)
        opened = open_tiff_stack(run.parts[k].path.c_str(), run.parts[k].stack);
    gather_messages(nullptr);
    if (!opened) {
        discard_parts(run);
        return keep_failure(run, messages, message, reason);
    }
    // One pass writes each frame into its file.
    if (!run_pass(run, Stack_Pass::convert, jobs)) {
        discard_parts(run);
        return run.stack_failed && keep_failure(run, run.stack_failure, message, reason);
    }
    // Every file's tags, then every file goes in place, in order.
    messages = Message_Log{};
    gather_messages(&messages);
    bool stored = window_reached(run, settings);
    if (stored) {
        int32_t min = 0, max = 0;
        display_range(run, min, max);
        for (std::size_t k = 0; stored && k < run.parts.size(); ++k) {
            Stack_Part &part = run.parts[k];
            stored = complete_tiff_stack(part.path.c_str(), part.stack,
                                         stack_tags(run, part.first, part.count, k, min, max));
        }
    }
    Input_Check no_input; // an interrupted run stores nothing
    stored = stored && may_store(&no_input);
    for (std::size_t k = 0; stored && k < run.parts.size(); ++k)
        stored = place_tiff_stack(run.parts[k].path.c_str(), run.parts[k].stack);
    if (!stored)
        discard_parts(run);
    gather_messages(nullptr);
    return stored || keep_failure(run, messages, message, reason);
}

} // namespace

Stack_Totals run_stack(const Run_Options &options, const Stack_Plan &plan, const std::vector<Input_Item> &items)
{
    Stack_Totals totals;
    Stack_Run run(options, plan);
    unsigned failed_entries = 0;
    for (const Input_Item &item : items) {
        if (item.kind == Item_Kind::convert) {
            Stack_Frame frame;
            frame.item = &item;
            // Each shard stores every shards-th plane of the one listing; a
            // round of a watch, the planes not yet in the store.
            std::size_t index = run.frames.size();
            frame.role = index < run.plan.stored_frames ? Frame_Role::in_store
                         : options.shards > 0 && index % options.shards != options.shard - 1 ? Frame_Role::other_shard
                                                                                            : Frame_Role::stored_here;
            run.frames.push_back(frame);
            bool own = frame.role == Frame_Role::stored_here;
            run.progress.bytes_total += own ? item.stamp.size : 0;
            run.progress.total += own ? 1 : 0;
        }
    }
    run.progress.unit = "frames";
    run.progress.shown = !options.quiet && !options.dry_run && standard_error_is_terminal();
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
    for (const Input_Item &item : items) {
        if (item.kind == Item_Kind::convert || options.dry_run)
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
        uint64_t frame_size = run.frames[0].item->stamp.size;
        uint64_t limit = image_memory_budget();
        const Tiff_Compression &compression = options.settings.compression;
        unsigned jobs = options.jobs ? options.jobs : stack_writers_that_pay(compression, usable_processors());
        uint64_t writer =
            makes_store(options) ? zarr_writer_memory(frame_size) : stack_writer_memory(compression, frame_size);
        uint64_t per_job = frame_size + writer + conversion_overhead;
        jobs = jobs_within(limit, per_job, jobs);
        jobs = unsigned(std::min<std::size_t>(jobs, run.frames.size()));
        share_processors(jobs);
        try {
            stored = make_stack(run, jobs, message, reason);
        } catch (const std::bad_alloc &) {
            // What was had is given back; the summary and the log, which
            // need little, still say what became of the run.
            discard_parts(run);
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
    if (message.empty() && !stored) {
        for (const Stack_Frame &frame : run.frames) {
            if (frame.failed) {
                // Most messages name the frame already.
                const std::string &path = frame.item->input;
                bool named = frame.message.compare(0, path.size() + 3, path + " : ") == 0;
                message = named ? frame.message : path + " : " + frame.message;
                break;
            }
        }
        if (message.empty())
            message = interrupted ? "interrupted" : run.failure_message;
    }
    totals.usage_error = run.usage_error;
    if (options.dry_run) {
        if (run.up_to_date)
            std::printf("%s: up to date\n", run.plan.path.c_str());
        totals.stored = stored;
        return totals;
    }
    uint64_t bytes = 0;
    for (Stack_Part &part : run.parts) {
        File_Stamp stamp;
        if (stored && !makes_store(options) && stamp_path(part.path.c_str(), stamp))
            part.bytes = stamp.size;
        bytes += part.bytes;
    }
    log_frames(run, stored, "not stored: " + (message.empty() ? std::string("the stack failed") : message));
    log_stack(run, stored, elapsed, stored ? "" : message, reason);
    release_slice_labels(run.labels);
    close_run_log(run.log);
    for (std::size_t k = 0; stored && k < run.parts.size(); ++k) {
        const Stack_Part &part = run.parts[k];
        const Tiff_Stack &stack = part.stack;
        if (stack.big)
            std::fprintf(stderr,
                         "%s: %s is a BigTIFF (above 4 GiB): ImageJ opens it through Bio-Formats (File > Import), "
                         "tifffile, libtiff and GDAL open it directly\n",
                         options.name, part.path.c_str());
        // Java gives ImageJ a quarter of the machine's memory unless told
        // otherwise: 2 GiB on a machine of 8 GiB, where a larger stack opens
        // only in part (ImageJ says so in a window behind it).
        uint64_t samples = uint64_t(stack.frame_bytes) * part.count;
        if (!stack.big && samples > (uint64_t(2) << 30))
            std::fprintf(stderr,
                         "%s: %s holds %.1f GB of samples, more than ImageJ is given by default on many machines: to "
                         "open it whole, raise Edit > Options > Memory & Threads, or open it with File > Import > "
                         "TIFF Virtual Stack, which reads each frame as it is shown\n",
                         options.name, part.path.c_str(), double(samples) / 1e9);
        if (stack.tags_first)
            std::fprintf(stderr,
                         "%s: %s is in ImageJ's own layout (above 4 GiB): ImageJ's File > Open and tifffile read its "
                         "%u frames; readers built on libtiff see only the first\n",
                         options.name, part.path.c_str(), part.count);
    }
    totals.stored = stored;
    for (const Stack_Frame &frame : run.frames)
        totals.stamps.push_back(stored ? frame.stamp : File_Stamp{});
    totals.times = run.times;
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
