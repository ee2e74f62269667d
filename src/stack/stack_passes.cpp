// SPDX-License-Identifier: MIT
#include "stack/stack_passes.h"

#include "convert/saturation.h"
#include "kavio/kavio_reader.h"
#include "many_files/memory_budget.h"
#include "messages.h"
#include "platform/input_file.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "platform/work_buffer.h"
#include "stack/frame_checks.h"
#include "stack/frame_digest.h"
#include "stack/stack_parts.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>
#include <vector>

namespace {

// The block a search reads at a time.
constexpr std::size_t search_block = std::size_t(1) << 20;

struct Worker {
    Stack_Run *run;
    Stack_Pass pass;
    Plane_Work work; // a search's buffer, or the writer's own
    std::vector<std::unique_ptr<uint64_t[]>> histograms; // with --saturate, of the frames this worker searched (each channel's)
    Thread thread;
};

// The range of a frame's pixels, or the digest of all its bytes, read in
// blocks into the worker's buffer: mapping each frame and dropping it
// again costs more (page faults, and the other workers' waits while the
// mapping is torn down) than the copy.
bool read_frame(Stack_Run &run, Worker &worker, Stack_Frame &frame, uint64_t *histogram)
{
    const char *path = frame.item->input.c_str();
    Input_File file;
    bool whole = open_input_file(path, file);
    Kavio_Header header{};
    whole = whole && read_kavio_header(file, file.stamp.size, header) == Kavio_Start::whole &&
            header.width == run.width && header.height == run.height;
    bool digested = worker.pass == Stack_Pass::digest;
    uint64_t pixels_at = kavio_header_size + header.comment_length;
    uint64_t offset = digested ? 0 : pixels_at;
    uint64_t left = whole ? pixels_at + 2 * uint64_t(kavio_pixel_count(header.width, header.height)) - offset : 0;
    Frame_Digest digest;
    start_digest(digest);
    while (whole && left > 0) {
        std::size_t part = std::size_t(std::min<uint64_t>(left, search_block));
        unsigned char *block = worker.work.buffer.get();
        whole = read_input_at(file, block, part, offset) == part;
        if (digested)
            add_to_digest(digest, block, part);
        else
            widen_range(frame.range, range_of_pixels(block, part / 2));
        if (histogram)
            add_to_histogram(block, part / 2, histogram);
        offset += part;
        left -= part;
    }
    close_input_file(file);
    if (digested)
        frame.digest = digest_value(digest);
    // The header pass found it whole and of the stack's size: a frame that
    // is not so now has changed since, which the reader says.
    Kavio_Frame seen;
    seen.source = frame.stamp;
    return kavio_input_unchanged(seen, path) && whole;
}

// A converted frame handed to the run's writer.
struct Into_Writer {
    Stack_Run *run;
    uint32_t index;
    Plane_Work *work;
};

int write_plane(void *context, const Sample_Rows &rows)
{
    auto &into = *static_cast<Into_Writer *>(context);
    return into.run->writer.write(*into.run, into.index, rows, *into.work);
}

// A frame read whole, checked to be as its header was, and converted into
// its place in the output.
Into_Output convert_frame(Stack_Run &run, Worker &worker, uint32_t index, Stack_Frame &frame, uint64_t *histogram)
{
    const char *path = frame.item->input.c_str();
    Kavio_Frame kavio;
    int result = read_kavio_file(path, kavio, worker_maps(frame.item->stamp.size));
    Into_Output done = Into_Output::failed;
    if (result != 0) {
        say_reader_result(result);
    } else if (kavio.width != run.width || kavio.height != run.height) {
        say(stderr, "%s : %d x %d does not match the stack's %d x %d\n", path, kavio.width, kavio.height, run.width,
            run.height);
    } else {
        Into_Writer into{&run, index, &worker.work};
        Plane_Output output{write_plane, &into, part_of(run, index).path.c_str()};
        done = convert_plane(kavio, run.options.settings, window_of(run, index), output, frame.range);
        frame.converted = done == Into_Output::written;
        if (frame.converted && run.digests)
            frame.digest = frame_bytes_digest(kavio);
        if (frame.converted && histogram)
            add_to_histogram(kavio.pixels, std::size_t(kavio_pixel_count(kavio.width, kavio.height)), histogram);
    }
    // Its pixels are all used: the file must still be the one whose header
    // was read first (whose change time a rewrite would have moved on).
    if (done == Into_Output::written) {
        kavio.source = frame.stamp;
        done = kavio_input_unchanged(kavio, path) ? Into_Output::written : Into_Output::failed;
    }
    release_kavio_frame(kavio);
    return done;
}

// One frame, searched or converted, its messages kept.
void take_frame(Stack_Run &run, Worker &worker, uint32_t index)
{
    Stack_Frame &frame = run.frames[index];
    Clock::time_point start = Clock::now();
    Message_Log messages;
    gather_messages(&messages);
    std::size_t histograms = worker.histograms.size();
    uint64_t *histogram = histograms > 0 ? worker.histograms[index % histograms].get() : nullptr;
    Into_Output done = worker.pass != Stack_Pass::convert
                          ? (read_frame(run, worker, frame, histogram) ? Into_Output::written : Into_Output::failed)
                          : convert_frame(run, worker, index, frame, histogram);
    gather_messages(nullptr);
    frame.seconds = seconds_since(start);
    if (done != Into_Output::written && worker.pass == Stack_Pass::convert)
        run.writer.give_up(run);
    if (done == Into_Output::output_failed) {
        // The stack's own failure (a full disk, a share gone), which the
        // summary and the log give as such, where it came first: no frame
        // is to blame.
        if (!run.stop.exchange(true)) {
            run.stack_failure = messages;
            run.stack_failed = true;
        }
        stop_progress(run.progress);
    } else if (done == Into_Output::failed) {
        try {
            fail_frame(run, frame, messages);
        } catch (const std::bad_alloc &) {
            frame.failed = true;
            run.stop = true;
            stop_progress(run.progress);
        }
    }
    note_done(run.progress, frame.item->stamp.size, done == Into_Output::failed);
}

void work(void *context)
{
    auto &worker = *static_cast<Worker *>(context);
    Stack_Run &run = *worker.run;
    while (!run.stop && interrupt_signal() == 0) {
        uint32_t index = run.next.fetch_add(1);
        if (index >= run.frames.size())
            return;
        if (run.frames[index].role == Frame_Role::stored_here || worker.pass == Stack_Pass::digest)
            take_frame(run, worker, index);
    }
}

} // namespace

// Runs a pass over all frames with up to jobs workers; false when a frame
// failed or an interrupt came.
bool run_pass(Stack_Run &run, Stack_Pass pass, unsigned jobs)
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
        bool converts = pass == Stack_Pass::convert;
        const Tiff_Compression &compression = run.options.settings.compression;
        workers[i].work.buffer = take_work_buffer(converts ? run.writer.work_size(run) : search_block);
        bool coded = !converts || !compression.deflate || open_zlib_coder(compression.level, workers[i].work.coder);
        // The 8-bit window's histogram (each channel's), or a 16-bit
        // stack's, for its display range.
        bool counting = pass == Stack_Pass::range ? run.options.settings.saturate >= 0
                        : pass != Stack_Pass::digest && run.options.settings.bits == 16;
        std::size_t channels = pass == Stack_Pass::range ? window_channels(run) : display_channels(run);
        bool counted = true;
        for (std::size_t c = 0; counting && c < channels; ++c) {
            workers[i].histograms.push_back(new_histogram());
            counted = counted && workers[i].histograms.back();
        }
        if (!workers[i].work.buffer || !coded || !counted) {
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
        std::vector<std::unique_ptr<uint64_t[]>> &own = workers[i].histograms;
        if (run.histograms.empty())
            run.histograms = std::move(own);
        for (std::size_t c = 0; c < own.size(); ++c)
            merge_histogram(run.histograms[c].get(), own[c].get());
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
