// SPDX-License-Identifier: MIT
#include "stack/stack_report.h"

#include "json/json_writer.h"
#include "platform/process.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// The order of the tests decides: a frame this run was not to store is skipped whatever became of
// the stack, and a frame's own failure comes before the stack's result. A frame that did not fail
// in a stack that did is skipped, or interrupted where a signal came.
const char *frame_status(const Stack_Run &run, const Stack_Frame &frame, bool stored)
{
    if (run.up_to_date || frame.role != Frame_Role::stored_here)
        return "skipped";
    if (frame.failed)
        return "failed";
    if (stored)
        return "stored";
    return frame.interrupted ? "interrupted" : "skipped";
}

// The file frame index is in, or the stack's path before the files are
// known.
const std::string &file_of(const Stack_Run &run, std::size_t index)
{
    // The parts follow each other in frame order, so the first one ending after index holds it.
    // The sum is made in std::size_t, as the operands are 32 bits wide.
    for (const Stack_Part &part : run.parts) {
        if (index < std::size_t(part.first) + part.count)
            return part.path;
    }
    return run.plan.path;
}

} // namespace

// The plan goes to standard output, the summary to standard error. The description is one line put
// together from pieces, each printed only where it applies; the line ends after the store's
// levels.
void print_plan(const Stack_Run &run)
{
    for (const Stack_Frame &frame : run.frames)
        std::printf("%s\n", frame.item->input.c_str());
    std::printf("-> %s: %zu frames of %d x %d, ", run.plan.path.c_str(), run.frames.size(), run.width,
                run.height);
    const std::vector<std::string> &names = run.plan.axes.channel_names;
    if (run.options.settings.bits == 16) {
        std::printf("16 bits, values as stored");
    } else if (run.channel_windows.empty()) {
        std::printf("8 bits, from %d to %d", run.window.from, run.window.to);
    } else {
        std::printf("8 bits, a window per channel:");
        // There may be fewer names than windows; a channel without a name is shown as "?".
        for (std::size_t c = 0; c < run.channel_windows.size(); ++c)
            std::printf("%s %s from %d to %d", c ? "," : "", c < names.size() ? names[c].c_str() : "?",
                        run.channel_windows[c].from, run.channel_windows[c].to);
    }
    if (length_given(run.options.settings.pixel_size))
        std::printf(", a pixel of %s", length_text(run.options.settings.pixel_size).c_str());
    const Experiment_Axes &axes = run.plan.axes;
    if (axes.hyperstack)
        std::printf(", a hyperstack of %u channels x %u z x %u times", axes.channels, axes.slices, axes.times);
    // The largest time is searched for, not taken from the last frame. The test before it matters:
    // an empty list has no element to read.
    if (!run.times.empty())
        std::printf(", times from 0 to %.9g s", *std::max_element(run.times.begin(), run.times.end()));
    if (makes_store(run.options))
        std::printf(", an OME-Zarr store of %u level%s", run.options.levels, run.options.levels == 1 ? "" : "s");
    std::printf("\n");
    if (run.parts.size() > 1) {
        std::printf("   in %zu files of at most %llu bytes:\n", run.parts.size(),
                    static_cast<unsigned long long>(run.options.max_file_size));
        // Frames count from 0 inside and from 1 here: a part with first 6 and count 4 is printed
        // as frames 7 to 10.
        for (const Stack_Part &part : run.parts)
            std::printf("   %s: frames %u to %u\n", part.path.c_str(), part.first + 1, part.first + part.count);
    }
}

// Writes a line for each frame while logging is on, whether the stack was stored or not. why_not
// is the stack's reason, given to frames that have none of their own.
void log_frames(Stack_Run &run, bool stored, const std::string &why_not)
{
    for (const Stack_Frame &frame : run.frames) {
        if (!run.log.logging)
            return;
        // A watch's frame is logged once, in the round that stored it.
        if (frame.role == Frame_Role::in_store && !run.up_to_date)
            continue;
        Input_Report report;
        report.input = frame.item->input;
        // The index comes from the frame's address, so the loop must go by reference over
        // run.frames itself; a copy of the frame would give a meaningless distance.
        std::size_t index = std::size_t(&frame - run.frames.data());
        report.output = file_of(run, index);
        report.status = frame_status(run, frame, stored);
        report.converted = frame.converted;
        report.width = run.width;
        report.height = run.height;
        report.bits = run.options.settings.bits;
        // The window is the one the frame was converted with, but the range is then replaced by
        // the frame's own, so that the line tells about this frame and not the whole stack.
        report.record = window_of(run, index);
        report.record.range = frame.range;
        // The size of the samples before any compression: 100 x 50 at 16 bits gives 10000. The
        // factors are widened first, so the product is not made in int.
        report.bytes = frame.converted ? uint64_t(run.width) * uint64_t(run.height) * uint64_t(report.bits / 8) : 0;
        report.seconds = frame.seconds;
        // The first case that holds wins: a failed frame keeps its own message, and why_not is
        // left for the frames that did not fail in a stack not stored.
        report.message = run.up_to_date      ? "up to date"
                         : frame.role == Frame_Role::other_shard ? "another shard's"
                         : frame.failed || stored ? frame.message
                                                  : why_not;
        report.reason = frame.reason;
        // run.times may be empty, or shorter than the frames; a frame past its end is logged as
        // untimed.
        report.timed = index < run.times.size();
        report.time = report.timed ? run.times[index] : 0;
        // The label holds the comment as the header pass read it, which the
        // frame was found to be still when its pixels were used.
        if (frame.converted && index < run.labels.labels.size())
            slice_comment(run.labels, index, report.comment);
        write_log_line(run.log, input_line(run.log, report));
    }
}

// The files of a split stack share status, window, seconds and message; path, frame count, bytes
// and the BigTIFF answer are each file's own.
void log_stack(Stack_Run &run, bool stored, double seconds, const std::string &message, int reason)
{
    // Before the files are known, the one the stack would have been.
    std::size_t files = std::max<std::size_t>(1, run.parts.size());
    for (std::size_t k = 0; k < files; ++k) {
        // Null where no file was planned: the line then takes the plan's path, all the frames and
        // 0 bytes, so a run that failed early still leaves one line.
        const Stack_Part *part = k < run.parts.size() ? &run.parts[k] : nullptr;
        Json_Object line;
        add_text(line, "run", run.log.run_id);
        add_text(line, "stack", part ? part->path : run.plan.path);
        // stored is asked before the signal: an interrupt that came once the stack was in place
        // does not change its status.
        add_text(line, "status", run.up_to_date ? "skipped" : stored ? "stored" : interrupt_signal() ? "interrupted" : "failed");
        add_number(line, "frames", double(part ? part->count : run.frames.size()));
        add_number(line, "width", run.width);
        add_number(line, "height", run.height);
        add_number(line, "bits", run.options.settings.bits);
        // What the run did not learn is null: the range before any frame
        // was read, the window before it was resolved.
        const Intensity_Range &range = run.window.range;
        // Lowest above highest stands for a range no pixel has widened yet.
        if (range.lowest <= range.highest) {
            add_number(line, "lowest", range.lowest);
            add_number(line, "highest", range.highest);
        } else {
            add_null(line, "lowest");
            add_null(line, "highest");
        }
        // make_stack sets this flag only for a single window found from the frames' range, so
        // given ends and windows per channel are written as null too.
        if (run.window_resolved) {
            add_number(line, "from", run.window.from);
            add_number(line, "to", run.window.to);
        } else {
            add_null(line, "from");
            add_null(line, "to");
        }
        add_number(line, "bytes", double(part ? part->bytes : 0));
        add_number(line, "seconds", seconds);
        add_text(line, "bigtiff", part && part->stack.big ? "yes" : "no");
        add_text(line, "format", makes_store(run.options) ? "zarr" : "tiff");
        add_text(line, "message", run.up_to_date ? "up to date" : message);
        // reason is an errno value, with 0 for none.
        if (reason != 0)
            add_text(line, "reason", std::strerror(reason));
        else
            add_null(line, "reason");
        write_log_line(run.log, end_line(line));
    }
}

// Prints one message, that of the first case that holds, so the special cases must stay ahead of
// the plain stored one. Up to date comes first because make_stack returns true for it as well.
void print_summary(const Stack_Run &run, bool stored, uint64_t bytes, double elapsed, int reason)
{
    unsigned failed = 0;
    for (const Stack_Frame &frame : run.frames)
        failed += frame.failed ? 1 : 0;
    if (run.up_to_date) {
        std::fprintf(stderr, "veltra-stack: %s is up to date: made from these %zu frames with these settings%s; nothing "
                     "stored\n", run.plan.path.c_str(), run.frames.size(),
                     run.bytes_read_again ? " (their change times had moved: their bytes were read again)" : "");
        return;
    }
    const Run_Options &options = run.options;
    // The frames that fell to this run, which in a shard or a watch's round can be fewer than
    // run.frames holds.
    std::size_t own = 0;
    for (const Stack_Frame &frame : run.frames)
        own += frame.role == Frame_Role::stored_here ? 1 : 0;
    if (stored && run.grown_again) {
        std::fprintf(stderr, "veltra-stack: %s holds these %zu frames; its arrays' shapes made so again\n",
                     run.plan.path.c_str(), run.frames.size());
        return;
    }
    if (stored && run.plan.stored_frames > 0) {
        std::fprintf(stderr, "veltra-stack: %zu frames added to %s, which holds %zu now, %s in %.2f s\n", own,
                     run.plan.path.c_str(), run.frames.size(), megabytes(double(bytes)).c_str(), elapsed);
        return;
    }
    // The strings built for the last argument are temporaries that live until the call ends, so
    // their c_str() must not be kept beyond it. run.parts must not be empty where the store is
    // incomplete.
    if (stored && options.shards > 0) {
        std::fprintf(stderr, "veltra-stack: shard %u/%u: %zu of %zu frames stored, %s in %.2f s; %s\n", options.shard,
                     options.shards, own, run.frames.size(), megabytes(double(bytes)).c_str(), elapsed,
                     run.store_complete ? ("the store is complete: " + run.plan.path).c_str()
                                        : ("the store goes in place once every shard is done; until then it is " +
                                           run.parts.back().path)
                                              .c_str());
        return;
    }
    // A split stack is named by its count and its first and last file, as in "3 files, a.tif to
    // a_2.tif".
    if (stored) {
        std::string files = run.plan.path;
        if (run.parts.size() > 1)
            files = std::to_string(run.parts.size()) + " files, " + files + " to " + run.parts.back().path;
        // The rate is given as 0 where no time was measured, which avoids dividing by zero.
        std::fprintf(stderr, "veltra-stack: %zu frames stored in %s, %s in %.2f s (%s/s)\n", run.frames.size(),
                     files.c_str(), megabytes(double(bytes)).c_str(), elapsed,
                     megabytes(elapsed > 0 ? double(bytes) / elapsed : 0).c_str());
        return;
    }
    // What remains is a stack not stored. The count of failed frames can be 0 here, as when the
    // output itself failed or a signal came.
    std::fprintf(stderr, "veltra-stack: nothing stored%s%s; %zu %s, %u failed%s\n", reason ? ": " : "",
                 reason ? std::strerror(reason) : "", run.frames.size(), run.frames.size() == 1 ? "frame" : "frames",
                 failed, interrupt_signal() ? "; interrupted" : "");
}
