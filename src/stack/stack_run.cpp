// SPDX-License-Identifier: MIT
#include "stack/stack_run.h"

#include "byte_order.h"
#include "convert/conversion.h"
#include "convert/saturation.h"
#include "kavio/kavio_reader.h"
#include "many_files/json_log.h"
#include "many_files/memory_budget.h"
#include "many_files/paths.h"
#include "many_files/progress.h"
#include "many_files/run_log.h"
#include "messages.h"
#include "platform/output_file.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "platform/work_buffer.h"
#include "stack/imagej.h"
#include "tiff/tiff_stack.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <utility>

namespace {

constexpr unsigned max_default_jobs = 8;
// The block a search reads at a time.
constexpr std::size_t search_block = std::size_t(1) << 20;

struct Frame {
    const Input_Item *item = nullptr;
    File_Stamp stamp; // the file as its header was read
    // What became of it.
    bool converted = false, failed = false, interrupted = false;
    Intensity_Range range = {32000, 0};
    double seconds = 0;
    std::string message;
    int reason = 0;
};

struct Stack_Run {
    explicit Stack_Run(const Run_Options &run_options) : options(run_options)
    {
    }
    const Run_Options &options;
    std::vector<Frame> frames;
    int16_t width = 0, height = 0;
    Conversion_Record window;  // the window every frame is converted with
    bool window_resolved = false;
    Slice_Labels labels;       // each frame's, in order; its comment too, for the log
    Label_Block label_block;
    Tiff_Stack stack;
    std::atomic<uint32_t> next{0};
    std::atomic<bool> stop{false};
    Progress progress;
    Run_Log log;
    std::unique_ptr<uint64_t[]> histogram; // with --saturate: of all the frames
    std::string failure;       // the first failure's messages, as said
    std::string failure_message; // ... as the log has them, where no frame failed
};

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
        say(stderr, "something wrong -- return value is %d\n", result);
    }
    release_kavio_frame(frame);
    return result == 0;
}

// Ends the run at a frame's failure: its messages kept for the summary and
// the log.
void fail_frame(Stack_Run &run, Frame &frame, const Message_Log &messages)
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
    std::vector<std::pair<int16_t, int16_t>> sizes;
    sizes.reserve(run.frames.size());
    for (Frame &frame : run.frames) {
        const std::string &path = frame.item->input;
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
        gather_messages(nullptr);
        if (!whole) {
            fail_frame(run, frame, messages);
            return false;
        }
        sizes.emplace_back(header.width, header.height);
        add_slice_label(run.labels, base_name(path), reinterpret_cast<const unsigned char *>(comment.data()),
                        comment.size());
    }
    // The stack's size is the one most frames have (the first of those
    // tied): the frame named is the one that differs, even when it sorts
    // first.
    std::map<std::pair<int16_t, int16_t>, std::size_t> counts;
    std::pair<int16_t, int16_t> usual = sizes.empty() ? std::make_pair(int16_t(0), int16_t(0)) : sizes[0];
    for (const auto &size : sizes) {
        if (++counts[size] > counts[usual])
            usual = size;
    }
    run.width = usual.first;
    run.height = usual.second;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        if (sizes[i] == usual)
            continue;
        Message_Log messages;
        gather_messages(&messages);
        say(stderr, "%s : %d x %d does not match the stack's %d x %d\n", run.frames[i].item->input.c_str(),
            sizes[i].first, sizes[i].second, run.width, run.height);
        gather_messages(nullptr);
        fail_frame(run, run.frames[i], messages);
        return false;
    }
    return true;
}

enum class Pass { range, convert };

struct Worker {
    Stack_Run *run;
    Pass pass;
    Work_Buffer buffer;
    std::unique_ptr<uint64_t[]> histogram; // with --saturate, of the frames this worker searched
    Thread thread;
};

// The range of a frame's pixels, read in blocks into the worker's buffer:
// mapping each frame and dropping it again costs more (page faults, and the
// other workers' waits while the mapping is torn down) than the copy.
bool search_frame(Stack_Run &run, Worker &worker, Frame &frame)
{
    const char *path = frame.item->input.c_str();
    Input_File file;
    bool whole = open_input_file(path, file);
    Kavio_Header header{};
    whole = whole && read_kavio_header(file, file.stamp.size, header) == Kavio_Start::whole &&
            header.width == run.width && header.height == run.height;
    uint64_t offset = kavio_header_size + header.comment_length;
    uint64_t left = whole ? 2 * uint64_t(kavio_pixel_count(header.width, header.height)) : 0;
    while (whole && left > 0) {
        std::size_t part = std::size_t(std::min<uint64_t>(left, search_block));
        whole = read_input_at(file, worker.buffer.get(), part, offset) == part;
        widen_range(frame.range, range_of_pixels(worker.buffer.get(), part / 2));
        if (worker.histogram)
            add_to_histogram(worker.buffer.get(), part / 2, worker.histogram.get());
        offset += part;
        left -= part;
    }
    close_input_file(file);
    // The header pass found it whole and of the stack's size: a frame that
    // is not so now has changed since, which the reader says.
    Kavio_Frame seen;
    seen.source = frame.stamp;
    return kavio_input_unchanged(seen, path) && whole;
}

// A frame read whole, checked to be as its header was, and converted into
// its page.
bool convert_frame(Stack_Run &run, Worker &worker, uint32_t index, Frame &frame)
{
    const char *path = frame.item->input.c_str();
    Kavio_Frame kavio;
    int result = read_kavio_file(path, kavio, worker_maps(frame.item->stamp.size));
    bool done = false;
    if (result != 0) {
        say(stderr, "something wrong -- return value is %d\n", result);
    } else if (kavio.width != run.width || kavio.height != run.height) {
        say(stderr, "%s : %d x %d does not match the stack's %d x %d\n", path, kavio.width, kavio.height, run.width,
            run.height);
    } else {
        done = convert_into_stack(kavio, run.options.settings, run.window, run.stack, index, worker.buffer.get(),
                                  run.options.stack_path.c_str(), frame.range);
        frame.converted = done;
    }
    // Its pixels are all used: the file must still be the one whose header
    // was read first (whose change time a rewrite would have moved on).
    if (done) {
        kavio.source = frame.stamp;
        done = kavio_input_unchanged(kavio, path);
    }
    release_kavio_frame(kavio);
    return done;
}

// One frame, searched or converted, its messages kept.
void take_frame(Stack_Run &run, Worker &worker, uint32_t index)
{
    Frame &frame = run.frames[index];
    Clock::time_point start = Clock::now();
    Message_Log messages;
    gather_messages(&messages);
    bool done = worker.pass == Pass::range ? search_frame(run, worker, frame) : convert_frame(run, worker, index, frame);
    gather_messages(nullptr);
    frame.seconds = seconds_since(start);
    if (!done) {
        try {
            fail_frame(run, frame, messages);
        } catch (const std::bad_alloc &) {
            frame.failed = true;
            run.stop = true;
            stop_progress(run.progress);
        }
    }
    note_done(run.progress, frame.item->stamp.size, !done);
}

void work(void *context)
{
    auto &worker = *static_cast<Worker *>(context);
    Stack_Run &run = *worker.run;
    while (!run.stop && interrupt_signal() == 0) {
        uint32_t index = run.next.fetch_add(1);
        if (index >= run.frames.size())
            return;
        take_frame(run, worker, index);
    }
}

// Runs a pass over all frames with up to jobs workers; false when a frame
// failed or an interrupt came.
bool run_pass(Stack_Run &run, Pass pass, unsigned jobs)
{
    run.next = 0;
    run.progress.stopped = false;
    run.progress.done = 0;
    run.progress.bytes_seen = 0;
    run.progress.start = Clock::now();
    std::unique_ptr<Worker[]> workers(new (std::nothrow) Worker[jobs]);
    unsigned count = workers ? jobs : 0;
    unsigned started = 0;
    for (unsigned i = 0; i < count; ++i) {
        workers[i].run = &run;
        workers[i].pass = pass;
        workers[i].buffer = take_work_buffer(pass == Pass::convert ? stack_frame_buffer_size(run.stack) : search_block);
        bool counting = pass == Pass::range && run.options.settings.saturate >= 0;
        if (counting)
            workers[i].histogram = new_histogram();
        if (!workers[i].buffer || (counting && !workers[i].histogram)) {
            count = i;
            break;
        }
    }
    for (unsigned i = 0; i < count; ++i)
        started += start_thread(workers[i].thread, work, &workers[i]) ? 1u : 0u;
    if (count > 0 && started == 0)
        work(&workers[0]);
    follow_progress(run.progress, started > 0);
    for (unsigned i = 0; i < count; ++i) {
        join_thread(workers[i].thread);
        if (!workers[i].histogram)
            continue;
        if (!run.histogram)
            run.histogram = std::move(workers[i].histogram);
        else
            merge_histogram(run.histogram.get(), workers[i].histogram.get());
    }
    // No frame is to blame where no worker had memory: the stack fails.
    if (count == 0) {
        Message_Log messages;
        gather_messages(&messages);
        say(stderr, "TIFF work memory allocation error.\n");
        gather_messages(nullptr);
        run.failure.assign(messages.text, messages.length);
        run.failure_message = message_text(messages);
        return false;
    }
    return !run.stop && interrupt_signal() == 0;
}

Intensity_Range stack_range(const Stack_Run &run)
{
    Intensity_Range range = {32000, 0};
    for (const Frame &frame : run.frames)
        widen_range(range, frame.range);
    return range;
}

// The range of the samples stored, for ImageJ's display.
void display_range(const Stack_Run &run, int32_t &min, int32_t &max)
{
    Intensity_Range range = run.window.range;
    int16_t bits = run.options.settings.bits;
    min = bits == 16 ? range.lowest : eight_bit_sample(range.lowest, run.window.from, run.window.to);
    max = bits == 16 ? range.highest : eight_bit_sample(range.highest, run.window.from, run.window.to);
    if (min > max)
        std::swap(min, max);
}

Stack_Tags stack_tags(Stack_Run &run, int32_t min, int32_t max)
{
    const Output_Settings &settings = run.options.settings;
    Stack_Tags tags = imagej_tags(
        imagej_description(uint32_t(run.frames.size()), run.options.time_series, min, max, settings), run.labels,
        settings.keep_comment || settings.compression.deflate, run.label_block);
    tags.resolution = stack_resolution(settings);
    return tags;
}

void print_plan(const Stack_Run &run)
{
    for (const Frame &frame : run.frames)
        std::printf("%s\n", frame.item->input.c_str());
    std::printf("-> %s: %zu frames of %d x %d, ", run.options.stack_path.c_str(), run.frames.size(), run.width,
                run.height);
    if (run.options.settings.bits == 16)
        std::printf("16 bits, values as stored\n");
    else
        std::printf("8 bits, from %d to %d\n", run.window.from, run.window.to);
}

const char *frame_status(const Frame &frame, bool stored)
{
    if (frame.failed)
        return "failed";
    if (stored)
        return "stored";
    return frame.interrupted ? "interrupted" : "skipped";
}

void log_frames(Stack_Run &run, bool stored, const std::string &why_not)
{
    for (const Frame &frame : run.frames) {
        if (!run.log.logging)
            return;
        Input_Report report;
        report.input = frame.item->input;
        report.output = run.options.stack_path;
        report.status = frame_status(frame, stored);
        report.converted = frame.converted;
        report.width = run.width;
        report.height = run.height;
        report.bits = run.options.settings.bits;
        report.record = run.window;
        report.record.range = frame.range;
        report.bytes = frame.converted ? run.stack.frame_bytes : 0;
        report.seconds = frame.seconds;
        report.message = frame.failed || stored ? frame.message : why_not;
        report.reason = frame.reason;
        // The label holds the comment as the header pass read it, which the
        // frame was found to be still when its pixels were used.
        std::size_t index = std::size_t(&frame - run.frames.data());
        if (frame.converted && index < run.labels.labels.size())
            report.comment = slice_comment(run.labels, index);
        write_log_line(run.log, input_line(run.log, report));
    }
}

void log_stack(Stack_Run &run, bool stored, uint64_t bytes, double seconds, const std::string &message, int reason)
{
    Json_Line line;
    add_text(line, "run", run.log.run_id);
    add_text(line, "stack", run.options.stack_path);
    add_text(line, "status", stored ? "stored" : interrupt_signal() ? "interrupted" : "failed");
    add_number(line, "frames", double(run.frames.size()));
    add_number(line, "width", run.width);
    add_number(line, "height", run.height);
    add_number(line, "bits", run.options.settings.bits);
    // What the run did not learn is null: the range before any frame was
    // read, the window before it was resolved.
    const Intensity_Range &range = run.window.range;
    if (range.lowest <= range.highest) {
        add_number(line, "lowest", range.lowest);
        add_number(line, "highest", range.highest);
    } else {
        add_null(line, "lowest");
        add_null(line, "highest");
    }
    if (run.window_resolved) {
        add_number(line, "from", run.window.from);
        add_number(line, "to", run.window.to);
    } else {
        add_null(line, "from");
        add_null(line, "to");
    }
    add_number(line, "bytes", double(bytes));
    add_number(line, "seconds", seconds);
    add_text(line, "bigtiff", run.stack.big ? "yes" : "no");
    add_text(line, "message", message);
    if (reason != 0)
        add_text(line, "reason", std::strerror(reason));
    else
        add_null(line, "reason");
    write_log_line(run.log, end_line(line));
}

// An interrupted run stores nothing.
bool may_store(void *)
{
    if (interrupt_signal() == 0)
        return true;
    say(stderr, "interrupted\n");
    return false;
}

// Keeps the messages of what failed for the summary and the log; false.
bool keep_failure(Stack_Run &run, const Message_Log &messages, std::string &message, int &reason)
{
    run.failure.assign(messages.text, messages.length);
    message = message_text(messages);
    reason = messages.reason;
    return false;
}

// Checks, plans, converts and stores; the messages of what failed are in
// run.failure. Returns whether the stack is stored (with -n: would be).
bool make_stack(Stack_Run &run, unsigned jobs, std::string &message, int &reason)
{
    const Run_Options &options = run.options;
    if (!check_frames(run))
        return false;
    // An automatic window is the range of all the frames, found first; with
    // --saturate, the window their histogram gives.
    Output_Settings settings = options.settings;
    bool window_needs_range = !window_given(settings);
    if (window_needs_range) {
        if (!run_pass(run, Pass::range, jobs))
            return false;
        run.window.range = stack_range(run);
        uint16_t from = 0, to = 0;
        if (run.histogram && saturated_window(run.histogram.get(), settings.saturate, from, to)) {
            settings.from = as_signed16(from);
            settings.to = as_signed16(to);
        }
        run.histogram.reset();
    }
    run.window.from = settings.from;
    run.window.to = settings.to;
    Message_Log messages;
    gather_messages(&messages);
    bool resolved = !window_needs_range || resolve_stack_window(settings, run.window);
    run.window_resolved = resolved && window_needs_range;
    Stack_Tags longest = stack_tags(run, 65535, 65535);
    run.stack.imagej_layout = options.imagej_layout;
    run.stack.compression = settings.compression;
    bool planned = resolved && plan_tiff_stack(run.width, run.height, settings.bits, uint32_t(run.frames.size()),
                                               longest, run.stack);
    if (resolved && !planned)
        say(stderr, "%s : file not stored.\n", options.stack_path.c_str());
    if (planned && options.dry_run) {
        gather_messages(nullptr);
        print_plan(run);
        return true;
    }
    bool opened = planned && open_tiff_stack(options.stack_path.c_str(), run.stack);
    gather_messages(nullptr);
    if (!opened)
        return keep_failure(run, messages, message, reason);
    if (!run_pass(run, Pass::convert, jobs)) {
        discard_tiff_stack(run.stack);
        return false;
    }
    // With a window given, its `from` must be reached by some frame, as
    // veltra asks of one.
    messages = Message_Log{};
    gather_messages(&messages);
    run.window.range = stack_range(run);
    bool stored = resolve_stack_window(settings, run.window);
    run.window_resolved = stored;
    if (stored) {
        int32_t min = 0, max = 0;
        display_range(run, min, max);
        stored = finish_tiff_stack(options.stack_path.c_str(), run.stack, stack_tags(run, min, max),
                                   Store_Check{may_store, nullptr});
    } else {
        discard_tiff_stack(run.stack);
    }
    gather_messages(nullptr);
    return stored || keep_failure(run, messages, message, reason);
}

void print_summary(const Stack_Run &run, bool stored, uint64_t bytes, double elapsed, int reason)
{
    unsigned failed = 0;
    for (const Frame &frame : run.frames)
        failed += frame.failed ? 1 : 0;
    if (stored) {
        std::fprintf(stderr, "veltra-stack: %zu frames stored in %s, %s in %.2f s (%s/s)\n", run.frames.size(),
                     run.options.stack_path.c_str(), megabytes(double(bytes)).c_str(), elapsed,
                     megabytes(elapsed > 0 ? double(bytes) / elapsed : 0).c_str());
        return;
    }
    std::fprintf(stderr, "veltra-stack: nothing stored%s%s; %zu %s, %u failed%s\n", reason ? ": " : "",
                 reason ? std::strerror(reason) : "", run.frames.size(), run.frames.size() == 1 ? "frame" : "frames",
                 failed, interrupt_signal() ? "; interrupted" : "");
}

} // namespace

Stack_Totals run_stack(const Run_Options &options, const std::vector<Input_Item> &items)
{
    Stack_Totals totals;
    Stack_Run run(options);
    unsigned failed_entries = 0;
    for (const Input_Item &item : items) {
        if (item.kind == Item_Kind::convert) {
            Frame frame;
            frame.item = &item;
            run.frames.push_back(frame);
            run.progress.bytes_total += item.stamp.size;
        }
    }
    run.progress.total = run.frames.size();
    run.progress.unit = "frames";
    run.progress.shown = !options.quiet && !options.dry_run && standard_error_is_terminal();
    if (!options.dry_run) {
        if (!options.log_path.empty())
            open_run_log(run.log, options.log_path, options.arguments);
        // What a killed run may have left where a new file has a hidden name
        // until it is complete.
        std::string name = base_name(options.stack_path);
        std::size_t dot = name.rfind('.');
        if (dot != std::string::npos && dot > 0)
            remove_abandoned_outputs(containing_folder(options.stack_path).c_str(), name.substr(dot).c_str());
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
        std::fprintf(stderr, "%s: no Kavio files found; nothing stored\n", options.name);
        message = "no frames";
    } else {
        uint64_t frame_size = run.frames[0].item->stamp.size;
        uint64_t limit = image_memory_budget();
        // The workers' writes into the one file take turns on its lock
        // (ext4 holds the inode's for each write): past 8 of them, the ones
        // waiting cost more than they overlap. Measured with 15 processors,
        // 200 x 2048²: median 387 ms with 8, 464 ms with 15. Compressing,
        // the work is the processors' and the writes are few: all of them
        // (200 dim frames of 2048², until synced: median 0.82 s with 8,
        // 0.54 s with 15).
        bool compressing = options.settings.compression.deflate;
        unsigned jobs = options.jobs             ? options.jobs
                        : compressing ? usable_processors()
                                      : std::min(usable_processors(), max_default_jobs);
        // Compressed, a worker also holds the frame's compressed copy.
        uint64_t per_job = frame_size * (compressing ? 2 : 1) + conversion_overhead;
        jobs = jobs_within(limit, per_job, jobs);
        jobs = unsigned(std::min<std::size_t>(jobs, run.frames.size()));
        share_processors(jobs);
        try {
            stored = make_stack(run, jobs, message, reason);
        } catch (const std::bad_alloc &) {
            // What was had is given back; the summary and the log, which
            // need little, still say what became of the run.
            discard_tiff_stack(run.stack);
            run.labels = Slice_Labels{};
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
    for (Frame &frame : run.frames)
        frame.interrupted = interrupted && !frame.failed;
    if (message.empty() && !stored) {
        for (const Frame &frame : run.frames) {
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
    if (options.dry_run) {
        totals.stored = stored;
        return totals;
    }
    uint64_t bytes = 0;
    File_Stamp stamp;
    if (stored && stamp_path(options.stack_path.c_str(), stamp))
        bytes = stamp.size;
    log_frames(run, stored, "not stored: " + (message.empty() ? std::string("the stack failed") : message));
    log_stack(run, stored, bytes, elapsed, stored ? "" : message, reason);
    close_run_log(run.log);
    if (stored && run.stack.big)
        std::fprintf(stderr,
                     "%s: %s is a BigTIFF (above 4 GiB): ImageJ opens it through Bio-Formats (File > Import), "
                     "tifffile, libtiff and GDAL open it directly\n",
                     options.name, options.stack_path.c_str());
    if (stored && run.stack.tags_first)
        std::fprintf(stderr,
                     "%s: %s is in ImageJ's own layout (above 4 GiB): ImageJ's File > Open and tifffile read its %zu "
                     "frames; readers built on libtiff see only the first\n",
                     options.name, options.stack_path.c_str(), run.frames.size());
    totals.stored = stored;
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
