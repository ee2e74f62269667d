// SPDX-License-Identifier: MIT
// The stack stored as TIFF: one file, or the set --max-file-size splits it
// into, each planned with its tags, written whole, and put in place with
// the others once all are complete.
#include "stack/stack_writer.h"

#include "messages.h"
#include "platform/input_file.h"
#include "stack/display_range.h"
#include "stack/frame_checks.h"
#include "stack/imagej.h"
#include "stack/ome.h"
#include "stack/stack_parts.h"
#include "stack/stack_passes.h"
#include "stack/stack_state.h"
#include "tiff/tiff_stack.h"

#include <cstdio>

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
    // A composite's colours, where any is other than ImageJ's own of its
    // place (which a file that names none gets).
    const std::vector<uint32_t> &colours = run.plan.axes.channel_colours;
    bool own_colours = false;
    for (std::size_t c = 0; c < colours.size(); ++c)
        own_colours = own_colours || colours[c] != imagej_channel_colour(c);
    bool composite = display_channels(run) > 1 && !makes_ome_tiff(run.options);
    Stack_Tags tags = imagej_tags(description, run.labels, first, count,
                                  settings.keep_comment || settings.compression.deflate || with_times ||
                                      !channels.empty(),
                                  run.label_block, with_times ? &run.times : nullptr, &channels,
                                  makes_ome_tiff(run.options) ? nullptr : &run.channel_ranges,
                                  composite && own_colours ? &colours : nullptr);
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

// Splits the stack where a file would pass --max-file-size (a hyperstack
// between time points, so that each file is one ImageJ opens alone) and
// plans each file as it will be written.
bool plan_files(Stack_Run &run, const Output_Settings &settings, unsigned jobs, Message_Log &messages,
                bool &failed_pass)
{
    const Run_Options &options = run.options;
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
    bool planned = split_with(65535, 65535);
    std::size_t longest = run.parts.size();
    if (planned && longest > 1 && split_with(0, 0) && run.parts.size() < longest) {
        gather_messages(nullptr);
        bool range_known = settings.bits == 8 && !window_given(options.settings);
        if (!range_known && !run_pass(run, Stack_Pass::display_range, jobs)) {
            failed_pass = true;
            return false;
        }
        gather_messages(&messages);
        int32_t min = 0, max = 0;
        display_range(run, min, max);
        run.histograms.clear(); // the conversion counts them again
        planned = split_with(min, max);
    } else if (planned) {
        planned = split_with(65535, 65535);
    }
    if (!planned)
        say(stderr, "%s : file not stored: %s of the stack (with its tags) takes more than --max-file-size.\n",
            run.plan.path.c_str(), unit > 1 ? "one time point" : "one frame");
    for (std::size_t k = 0; planned && k < run.parts.size(); ++k) {
        Stack_Part &part = run.parts[k];
        part.stack.imagej_layout = options.imagej_layout;
        part.stack.compression = settings.compression;
        planned = plan_tiff_stack(run.width, run.height, settings.bits, part.count,
                                  stack_tags(run, part.first, part.count, k, 65535, 65535), part.stack);
        if (!planned)
            say(stderr, "%s : file not stored.\n", part.path.c_str());
    }
    return planned;
}

bool open_files(Stack_Run &run)
{
    bool opened = true;
    for (std::size_t k = 0; opened && k < run.parts.size(); ++k)
        opened = open_tiff_stack(run.parts[k].path.c_str(), run.parts[k].stack);
    return opened;
}

// Every file's tags, then every file goes in place, in order.
bool finish_files(Stack_Run &run, const Output_Settings &)
{
    int32_t min = 0, max = 0;
    display_range(run, min, max);
    bool stored = true;
    for (std::size_t k = 0; stored && k < run.parts.size(); ++k) {
        Stack_Part &part = run.parts[k];
        stored = complete_tiff_stack(part.path.c_str(), part.stack, stack_tags(run, part.first, part.count, k, min, max));
    }
    Input_Check no_input; // an interrupted run stores nothing
    stored = stored && may_store(&no_input);
    for (std::size_t k = 0; stored && k < run.parts.size(); ++k)
        stored = place_tiff_stack(run.parts[k].path.c_str(), run.parts[k].stack);
    for (std::size_t k = 0; stored && k < run.parts.size(); ++k) {
        File_Stamp stamp;
        if (stamp_path(run.parts[k].path.c_str(), stamp))
            run.parts[k].bytes = stamp.size;
    }
    return stored;
}

// What a reader should know of each file stored: how ImageJ and the
// others open a BigTIFF, a file of more samples than ImageJ is given, and
// ImageJ's own layout.
void say_how_files_open(const Stack_Run &run)
{
    const char *name = run.options.name;
    for (const Stack_Part &part : run.parts) {
        const Tiff_Stack &stack = part.stack;
        if (stack.big)
            std::fprintf(stderr,
                         "%s: %s is a BigTIFF (above 4 GiB): ImageJ opens it through Bio-Formats (File > Import), "
                         "tifffile, libtiff and GDAL open it directly\n",
                         name, part.path.c_str());
        // Java gives ImageJ a quarter of the machine's memory unless told
        // otherwise: 2 GiB on a machine of 8 GiB, where a larger stack opens
        // only in part (ImageJ says so in a window behind it).
        uint64_t samples = uint64_t(stack.frame_bytes) * part.count;
        if (!stack.big && samples > (uint64_t(2) << 30))
            std::fprintf(stderr,
                         "%s: %s holds %.1f GB of samples, more than ImageJ is given by default on many machines: to "
                         "open it whole, raise Edit > Options > Memory & Threads, or open it with File > Import > "
                         "TIFF Virtual Stack, which reads each frame as it is shown\n",
                         name, part.path.c_str(), double(samples) / 1e9);
        if (stack.tags_first)
            std::fprintf(stderr,
                         "%s: %s is in ImageJ's own layout (above 4 GiB): ImageJ's File > Open and tifffile read its "
                         "%u frames; readers built on libtiff see only the first\n",
                         name, part.path.c_str(), part.count);
    }
}

// A TIFF stack is made whole each run: nothing there is judged.
bool nothing_judged(Stack_Run &, unsigned)
{
    return false;
}

unsigned files_writers(const Output_Settings &settings, unsigned processors)
{
    return stack_writers_that_pay(settings.compression, processors);
}

uint64_t files_memory(const Output_Settings &settings, uint64_t frame_size)
{
    return stack_writer_memory(settings.compression, frame_size);
}

std::size_t files_work_size(const Stack_Run &run)
{
    return stack_frame_buffer_size(run.parts[0].stack);
}

int write_file_frame(Stack_Run &run, uint32_t index, const Sample_Rows &rows, Plane_Work &work)
{
    Stack_Part &part = part_of(run, index);
    return write_stack_frame(part.stack, index - part.first, rows, work.buffer.get(), &work.coder);
}

void give_up_files(Stack_Run &run)
{
    for (Stack_Part &part : run.parts)
        give_up_stack_frames(part.stack);
}

} // namespace

const Stack_Writer tiff_stack_writer = {files_writers,    files_memory,  nothing_judged, plan_files,    open_files,
                                        files_work_size,  write_file_frame, give_up_files, finish_files, discard_parts,
                                        say_how_files_open};
