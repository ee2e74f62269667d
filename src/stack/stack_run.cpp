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
#include "stack/frame_checks.h"
#include "stack/imagej.h"
#include "stack/ome.h"
#include "stack/ome_zarr.h"
#include "stack/stack_parts.h"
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

// Percent, as ImageJ's Enhance Contrast.
constexpr double default_display_saturation = 0.35;

// The range of the frames of one channel of channels (frame k's is k % channels).
Intensity_Range stack_range(const Stack_Run &run, std::size_t channel = 0, std::size_t channels = 1)
{
    Intensity_Range range = no_range_yet;
    for (std::size_t k = channel; k < run.frames.size(); k += channels)
        widen_range(range, run.frames[k].range);
    return range;
}

// ImageJ's display range of one channel of channels: at 16 bits, as its
// Enhance Contrast would set it over their frames (a hot spot would leave
// the rest dark), at 8 bits the range of the samples stored.
void channel_display_range(const Stack_Run &run, std::size_t channel, std::size_t channels, int32_t &min,
                           int32_t &max)
{
    uint16_t from = 0, to = 0;
    double saturate = run.options.settings.saturate >= 0 ? run.options.settings.saturate : default_display_saturation;
    if (run.options.settings.bits == 16) {
        Intensity_Range range = stack_range(run, channel, channels);
        bool counted = channel < run.histograms.size() &&
                       saturated_window(run.histograms[channel].get(), saturate, from, to);
        min = counted ? from : range.lowest;
        max = counted ? to : range.highest;
        return;
    }
    const Conversion_Record &window = window_of(run, channel);
    Intensity_Range range = run.channel_windows.empty() ? stack_range(run, channel, channels) : window.range;
    int32_t low = eight_bit_sample(range.lowest, window.from, window.to);
    int32_t high = eight_bit_sample(range.highest, window.from, window.to);
    min = std::min(low, high);
    max = std::max(low, high);
}

// The stack's display range (every file's, where it is split), every
// channel's within it; a composite's channels' own ranges kept for ImageJ.
void display_range(Stack_Run &run, int32_t &min, int32_t &max)
{
    // Every channel with a window of its own counts, composite or not.
    std::size_t channels = std::max(display_channels(run), window_channels(run));
    bool composite = display_channels(run) > 1;
    run.channel_ranges.clear();
    min = 65535;
    max = 0;
    for (std::size_t c = 0; c < channels; ++c) {
        int32_t low = 0, high = 0;
        channel_display_range(run, c, channels, low, high);
        min = std::min(min, low);
        max = std::max(max, high);
        if (composite)
            run.channel_ranges.insert(run.channel_ranges.end(), {double(low), double(high)});
    }
}

// The median step between the time points the frames' times give (with
// --dimensions, a time point's first plane), or 0.
double median_step(const Stack_Run &run)
{
    uint64_t per_point = planes_per_time_point(run.plan.axes);
    std::vector<double> steps;
    for (std::size_t k = per_point; k < run.times.size(); k += per_point)
        steps.push_back(run.times[k] - run.times[k - per_point]);
    if (steps.empty())
        return 0;
    std::sort(steps.begin(), steps.end());
    std::size_t half = steps.size() / 2;
    return steps.size() % 2 == 1 ? steps[half] : (steps[half - 1] + steps[half]) / 2;
}

// A time series' seconds between time points: --interval's, else the
// usual step of its times; 0 where unknown or no time series.
double series_interval(const Stack_Run &run)
{
    double interval = run.options.settings.interval;
    bool timed = run.plan.axes.timed;
    if (interval == 0 && timed && !run.times.empty())
        interval = std::max(0.0, median_step(run));
    return timed ? interval : 0;
}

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

// Keeps the messages of what failed for the summary and the log; false.
bool keep_failure(Stack_Run &run, const Message_Log &messages, std::string &message, int &reason)
{
    run.failure.assign(messages.text, messages.length);
    message = message_text(messages);
    reason = messages.reason;
    return false;
}

// Discards every file written so far; old files at their paths are kept.
void discard_parts(Stack_Run &run)
{
    for (Stack_Part &part : run.parts)
        discard_tiff_stack(part.stack);
}

// With a window given, its `from` must be reached by some frame, as veltra
// asks of one; false after its message. Each channel's own window was
// resolved from its frames' range, which they were found to keep. A run
// that stores no frame of its own (a shard with no plane, a store's shapes
// made whole again) has none to reach it.
bool window_reached(Stack_Run &run, const Output_Settings &settings)
{
    bool any = std::any_of(run.frames.begin(), run.frames.end(),
                           [](const Stack_Frame &frame) { return frame.role == Frame_Role::stored_here; });
    run.window.range = stack_range(run);
    bool reached = !any || !run.channel_windows.empty() || resolve_stack_window(settings, run.window);
    run.window_resolved = reached && run.channel_windows.empty();
    return reached;
}

// Whether a store is there already, and what becomes of it: made from these
// frames with these settings, it is up to date (true, nothing to store);
// else it is replaced only with --force, and what is no store never. False
// to go on and store.
bool store_judged(Stack_Run &run)
{
    const Run_Options &options = run.options;
    Stored_Record there;
    Store_There what = store_there(run.plan.path.c_str(), there);
    if (what == Store_There::store && !options.dry_run)
        clear_store_leftovers(run.plan.path.c_str());
    // A store made before records named each frame from the root is judged
    // by its paths as given.
    bool same = what == Store_There::store &&
                (there.record == store_record(run) || there.record == store_record(run, false));
    if (what == Store_There::nothing)
        return false;
    const char *path = run.plan.path.c_str();
    if (what == Store_There::other) {
        std::fprintf(stderr, "%s: %s is there and is no Zarr store: nothing stored\n", options.name, path);
        run.usage_error = true;
    } else if (same && store_shapes_agree(run, path)) {
        run.up_to_date = true;
    } else if (same && options.watch) {
        // A watch killed while it grew the store, its record written last:
        // what the record names is there, the shapes are made so again.
        run.grown_again = true;
        for (Stack_Frame &frame : run.frames)
            frame.role = Frame_Role::in_store;
        run.progress.total = run.progress.bytes_total = 0;
        return false;
    } else if (!options.force) {
        std::fprintf(stderr, "%s: %s is a store of other frames or settings: --force replaces it\n", options.name,
                     path);
        run.usage_error = true;
    } else {
        return false;
    }
    return true;
}

// Converts every frame into its plane of the store and puts the store in
// place; as make_stack.
bool make_store(Stack_Run &run, const Output_Settings &settings, unsigned jobs, std::string &message, int &reason)
{
    const Run_Options &options = run.options;
    const char *path = run.plan.path.c_str();
    Message_Log messages;
    gather_messages(&messages);
    Zarr_Store &store = run.store;
    store.width = run.width;
    store.height = run.height;
    store.bits = settings.bits;
    store.levels = options.levels;
    store.compression = settings.compression;
    for (const Named_Axis &axis : present_axes(run.plan.axes))
        store.outer.push_back(axis.size);
    run.parts.emplace_back();
    run.parts.back().path = run.plan.path;
    run.parts.back().count = uint32_t(run.frames.size());
    bool planned = zarr_levels_fit(run.width, run.height, options.levels);
    if (!planned)
        say(stderr, "%s : file not stored: a plane of %d x %d has no %u levels.\n", path, run.width, run.height,
            options.levels);
    if (planned && options.dry_run) {
        gather_messages(nullptr);
        print_plan(run);
        return true;
    }
    // Shards build one store in a folder named from what it is made of;
    // a failed shard leaves it for the others, and for its run again.
    std::string record = store_record(run);
    bool shared = options.shards > 0, growing = run.plan.stored_frames > 0 || run.grown_again;
    if (growing)
        store.building = path; // grown where it is
    bool opened = planned && (growing || (shared ? open_shared_zarr_store(path, record.substr(0, 16), store)
                                                 : open_zarr_store(path, store)));
    gather_messages(nullptr);
    if (!opened)
        return keep_failure(run, messages, message, reason);
    if (!run_pass(run, Stack_Pass::convert, jobs)) {
        // A grown store's new chunks lie outside its shape, unseen.
        if (!shared && !growing)
            discard_zarr_store(store);
        return run.stack_failed && keep_failure(run, run.stack_failure, message, reason);
    }
    messages = Message_Log{};
    gather_messages(&messages);
    bool stored = window_reached(run, settings);
    if (stored) {
        // Each named channel's display window, as a composite's in ImageJ;
        // with shards, which each see their own frames only, and in a
        // watch, whose frames come one by one, the whole range of the
        // samples' type.
        std::size_t channels = run.plan.axes.channel_names.size();
        run.channel_ranges.clear();
        for (std::size_t c = 0; c < channels; ++c) {
            int32_t low = 0, high = settings.bits == 16 ? 65535 : 255;
            if (!shared && !options.watch)
                channel_display_range(run, c, channels, low, high);
            run.channel_ranges.insert(run.channel_ranges.end(), {double(low), double(high)});
        }
        std::string attributes = ome_zarr_attributes(run, series_interval(run), record);
        Input_Check no_input; // an interrupted run stores nothing
        if (growing)
            stored = may_store(&no_input) && grow_zarr_store(path, store, attributes);
        else if (shared)
            stored = may_store(&no_input) && finish_shared_zarr_store(path, store, attributes, options.shard,
                                                                    options.shards, run.store_complete);
        else
            stored = finish_zarr_store(path, store, attributes, Store_Check{may_store, &no_input});
        run.parts.back().bytes = store.bytes;
        if (shared)
            run.parts.back().path = run.store_complete ? run.plan.path : store.building;
    } else if (!shared && !growing) {
        discard_zarr_store(store);
    }
    gather_messages(nullptr);
    return stored || keep_failure(run, messages, message, reason);
}

// Checks, plans, converts and stores; the messages of what failed are in
// run.failure. Returns whether the stack is stored (with -n: would be).
bool make_stack(Stack_Run &run, unsigned jobs, std::string &message, int &reason)
{
    const Run_Options &options = run.options;
    if (!check_frames(run))
        return false;
    for (std::size_t k = 0; k < run.plan.stored_stamps.size() && k < run.frames.size(); ++k)
        run.frames[k].stamp = run.plan.stored_stamps[k];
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
