// SPDX-License-Identifier: MIT
#include "stack/frame_checks.h"

#include "kavio/kavio_reader.h"
#include "many_files/comment_time.h"
#include "many_files/frames_by_name.h"
#include "many_files/paths.h"
#include "stack/display_range.h"
#include "platform/input_file.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace {

// A frame's header and comment, read without its pixels: false (nothing
// said) when the file is not a whole Kavio file.
bool read_frame_header(const std::string &path, Kavio_Header &header, std::string &comment, File_Stamp &stamp)
{
    Input_File file;
    if (!open_input_file(path.c_str(), file))
        return false;
    bool whole = read_kavio_header(file, file.stamp.size, header) == Kavio_Start::whole && file.stamp.regular;
    if (whole) {
        comment.resize(header.comment_length);
        whole = read_input_at(file, reinterpret_cast<unsigned char *>(&comment[0]), comment.size(),
                              kavio_header_size) == comment.size();
    }
    stamp = file.stamp;
    close_input_file(file);
    return whole;
}

// Says what is wrong with a frame that is not whole, as the reader says it;
// true should it have become whole meanwhile.
bool reader_accepts(const std::string &path, Kavio_Header &header, std::string &comment, File_Stamp &stamp)
{
    Kavio_Frame frame;
    int result = read_kavio_file(path.c_str(), frame, true);
    if (result == 0) {
        header.width = frame.width;
        header.height = frame.height;
        comment.assign(reinterpret_cast<const char *>(frame.comment), frame.comment_length);
        stamp = frame.source;
    } else {
        say_reader_result(result);
    }
    release_kavio_frame(frame);
    return result == 0;
}

// Where a frame that fails was found below a folder: the rule that took it
// as a frame, and how to leave it out.
void say_why_taken(const Stack_Run &run, const Stack_Frame &frame)
{
    std::string why = why_taken_as_frame(run.options, *frame.item);
    if (!why.empty())
        say(stderr, "%s", why.c_str());
}

// A frame's time, in seconds from base_s (modification times) or from the
// comment's own zero (and where it gives a date and time, that as taken);
// false after saying why it has none.
bool frame_time(const Stack_Run &run, const Time_Expression *expression, const std::string &path,
                const std::string &comment, int64_t base_s, Stack_Frame &frame, double &time)
{
    if (!expression) {
        time = double(frame.stamp.modified_s - base_s) + 1e-9 * double(frame.stamp.modified_ns);
        return true;
    }
    if (comment_time(*expression, comment, time, &frame.taken))
        return true;
    say(stderr, "%s : --times: its comment gives no time (comment:%s)\n", path.c_str(),
        run.options.times_expression.c_str());
    return false;
}

} // namespace

// Ends the run at a frame's failure: its messages kept for the summary and
// the log.
void fail_frame(Stack_Run &run, Stack_Frame &frame, const Message_Log &messages)
{
    frame.failed = true;
    frame.message = message_text(messages);
    frame.reason = messages.reason;
    if (!run.stop.exchange(true))
        run.failure.assign(messages.text, messages.length);
    stop_progress(run.progress);
}

// Every frame read as far as its header before anything is written: the
// first that is damaged or of another size ends the run.
bool check_frames(Stack_Run &run)
{
    run.labels.labels.reserve(run.frames.size());
    if (!run.options.dry_run)
        run.labels.beside = run.plan.path;
    std::vector<std::pair<int16_t, int16_t>> sizes;
    sizes.reserve(run.frames.size());
    Time_Expression expression;
    std::string why;
    if (run.options.times == Run_Options::Times::comment)
        compile_time_expression(run.options.times_expression, expression, why); // as parsed
    int64_t base_s = 0;
    const Stack_Plan &plan = run.plan;
    for (Stack_Frame &frame : run.frames) {
        const std::string &path = frame.item->input;
        // A frame a watch's store holds, as it was when stored, is not read
        // again (but the first, which gives the size and the times' zero).
        std::size_t k = std::size_t(&frame - run.frames.data());
        if (k > 0 && frame.role == Frame_Role::in_store && k < plan.stored_stamps.size()) {
            frame.stamp = plan.stored_stamps[k];
            if (run.options.times != Run_Options::Times::none)
                run.times.push_back(run.times[0] + (k < plan.stored_times.size() ? plan.stored_times[k] : 0));
            sizes.emplace_back(0, 0);
            add_slice_label(run.labels, base_name(path), nullptr, 0);
            continue;
        }
        Message_Log messages;
        gather_messages(&messages);
        Kavio_Header header{};
        std::string comment;
        // Every frame is read twice (its header, then its pixels): a FIFO or
        // a device would give its bytes once.
        File_Stamp found;
        bool special = stamp_path(path.c_str(), found) && !found.regular;
        if (special)
            say(stderr, "%s : not a regular file: a stack's frames are each read more than once\n", path.c_str());
        bool whole = !special && (read_frame_header(path, header, comment, frame.stamp) ||
                                  reader_accepts(path, header, comment, frame.stamp));
        if (!whole)
            say_why_taken(run, frame);
        if (whole && run.options.times != Run_Options::Times::none) {
            if (run.times.empty())
                base_s = frame.stamp.modified_s;
            double time = 0;
            whole = frame_time(run, expression.search ? &expression : nullptr, path, comment, base_s, frame, time);
            run.times.push_back(time);
        }
        gather_messages(nullptr);
        if (!whole) {
            fail_frame(run, frame, messages);
            return false;
        }
        sizes.emplace_back(header.width, header.height);
        add_slice_label(run.labels, base_name(path), reinterpret_cast<const unsigned char *>(comment.data()),
                        comment.size());
    }
    // The first frame is read to know the size, but kept as it was stored.
    if (!plan.stored_stamps.empty() && !run.frames.empty() && run.frames[0].role == Frame_Role::in_store)
        run.frames[0].stamp = plan.stored_stamps[0];
    for (std::size_t i = 1; i < run.times.size(); ++i) {
        run.times[i] -= run.times[0];
        // Each time is finite, but two far apart have no difference a
        // number holds.
        if (!std::isfinite(run.times[i])) {
            Message_Log messages;
            gather_messages(&messages);
            say(stderr, "%s : --times: its time is too far from the first frame's (comment:%s)\n",
                run.frames[i].item->input.c_str(), run.options.times_expression.c_str());
            gather_messages(nullptr);
            fail_frame(run, run.frames[i], messages);
            return false;
        }
    }
    if (!run.times.empty())
        run.times[0] = 0;
    // Modification times differ by whole ticks of the system's clock,
    // give or take the nanoseconds its adjustment adds: a microsecond
    // keeps every tick and none of that noise (30.45, not 30.45000005).
    // So do dates and times, which a number of seconds since 1970 keeps to
    // a quarter of a microsecond.
    bool dated = !run.frames.empty() && !run.frames[0].taken.empty();
    if (!expression.search || dated)
        for (double &time : run.times)
            time = std::round(time * 1e6) / 1e6;
    // The stack's size is the one most frames have (the first of those
    // tied): the frame named is the one that differs, even when it sorts
    // first.
    // Those not read again count for nothing.
    const std::pair<int16_t, int16_t> not_read(0, 0);
    std::map<std::pair<int16_t, int16_t>, std::size_t> counts;
    std::pair<int16_t, int16_t> usual = sizes.empty() ? not_read : sizes[0];
    for (const auto &size : sizes) {
        if (size != not_read && ++counts[size] > counts[usual])
            usual = size;
    }
    run.width = usual.first;
    run.height = usual.second;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        if (sizes[i] == usual || (i > 0 && sizes[i] == not_read && run.frames[i].role == Frame_Role::in_store))
            continue;
        Message_Log messages;
        gather_messages(&messages);
        say(stderr, "%s : %d x %d does not match the stack's %d x %d\n", run.frames[i].item->input.c_str(),
            sizes[i].first, sizes[i].second, run.width, run.height);
        say_why_taken(run, run.frames[i]);
        gather_messages(nullptr);
        fail_frame(run, run.frames[i], messages);
        return false;
    }
    return true;
}

bool keep_failure(Stack_Run &run, const Message_Log &messages, std::string &message, int &reason)
{
    run.failure.assign(messages.text, messages.length);
    message = message_text(messages);
    reason = messages.reason;
    return false;
}

bool window_reached(Stack_Run &run, const Output_Settings &settings)
{
    bool any = std::any_of(run.frames.begin(), run.frames.end(),
                           [](const Stack_Frame &frame) { return frame.role == Frame_Role::stored_here; });
    run.window.range = stack_range(run);
    bool reached = !any || !run.channel_windows.empty() || resolve_stack_window(settings, run.window);
    run.window_resolved = reached && run.channel_windows.empty();
    return reached;
}
