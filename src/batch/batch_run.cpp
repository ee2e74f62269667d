// SPDX-License-Identifier: MIT
#include "batch/batch_run.h"

#include "batch/json_log.h"
#include "driver/conversion.h"
#include "kavio/kavio_reader.h"
#include "messages.h"
#include "platform/folder.h"
#include "platform/process.h"
#include "platform/thread.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t map_above = uint64_t(4) << 20;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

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

struct Outcome {
    const char *status = "failed";
    int16_t width = 0, height = 0;
    bool converted = false; // the frame was read and a window resolved
    Conversion_Record record;
    uint64_t bytes = 0;
    double seconds = 0;
    std::string message, comment;
};

struct Batch {
    const Batch_Options &options;
    std::vector<Batch_Item> &items;
    std::vector<std::size_t> to_convert;
    std::atomic<std::size_t> next{0};
    std::atomic<unsigned> done{0}, failed{0}, stored{0};
    std::atomic<uint64_t> bytes_done{0};
    uint64_t bytes_total = 0;
    Memory_Budget memory;
    std::mutex log_lock;
    std::condition_variable finished; // told under log_lock when an image is done
    std::FILE *log = nullptr;
    std::vector<std::string> failures; // "input : message", under log_lock
};

// The gathered messages as one line: each said line kept, joined by "; ".
std::string message_text(const Message_Log &log)
{
    std::string text(log.text, log.length);
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    for (std::size_t at; (at = text.find('\n')) != std::string::npos;)
        text.replace(at, 1, "; ");
    return text;
}

void record(Batch &batch, const Batch_Item &item, const Outcome &outcome)
{
    std::lock_guard<std::mutex> hold(batch.log_lock);
    if (std::string(outcome.status) == "failed")
        batch.failures.push_back(item.input + " : " + outcome.message);
    if (!batch.log)
        return;
    Json_Line line;
    add_text(line, "input", item.input);
    if (item.output.empty())
        add_null(line, "output");
    else
        add_text(line, "output", item.output);
    add_text(line, "status", outcome.status);
    if (outcome.converted) {
        add_number(line, "width", outcome.width);
        add_number(line, "height", outcome.height);
        add_number(line, "lowest", outcome.record.range.lowest);
        add_number(line, "highest", outcome.record.range.highest);
        add_number(line, "from", outcome.record.from);
        add_number(line, "to", outcome.record.to);
        add_number(line, "bits", batch.options.bits);
    } else {
        for (const char *key : {"width", "height", "lowest", "highest", "from", "to", "bits"})
            add_null(line, key);
    }
    add_number(line, "bytes", double(outcome.bytes));
    add_number(line, "seconds", outcome.seconds);
    add_text(line, "message", outcome.message);
    if (outcome.converted)
        add_text(line, "comment", reinterpret_cast<const unsigned char *>(outcome.comment.data()), outcome.comment.size());
    else
        add_null(line, "comment");
    std::string text = end_line(line);
    std::fwrite(text.data(), 1, text.size(), batch.log);
    std::fflush(batch.log);
}

struct Input_Check {
    const Kavio_Frame &frame;
    const char *path;
};

// An interrupted run stores nothing more: a conversion in flight is dropped.
bool may_store(void *context)
{
    auto &check = *static_cast<const Input_Check *>(context);
    if (interrupt_signal() != 0) {
        say(stderr, "interrupted\n");
        return false;
    }
    return kavio_input_unchanged(check.frame, check.path);
}

std::string parent_of(const std::string &path)
{
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

Outcome convert(Batch &batch, const Batch_Item &item)
{
    Outcome outcome;
    Clock::time_point start = Clock::now();
    Message_Log messages;
    gather_messages(&messages);
    std::string parent = parent_of(item.output);
    if (!parent.empty() && !make_folders(parent.c_str())) {
        say(stderr, "%s : cannot make the folder\n", parent.c_str());
    } else {
        take(batch.memory, item.stamp.size);
        Kavio_Frame frame;
        // Many workers mapping and unmapping small files in one process wait
        // on one another for its address space; read into the heap, whose
        // memory each worker reuses, such files are faster. Large ones are
        // faster mapped.
        int result = read_kavio_file(item.input.c_str(), frame, item.stamp.size > map_above);
        if (result != 0) {
            say(stderr, "something wrong -- return value is %d\n", result);
        } else {
            Input_Check check{frame, item.input.c_str()};
            outcome.converted = true;
            outcome.width = frame.width;
            outcome.height = frame.height;
            outcome.comment.assign(reinterpret_cast<const char *>(frame.comment), frame.comment_length);
            if (run_conversion(frame, batch.options.from, batch.options.to, batch.options.bits, item.output.c_str(),
                               Store_Check{may_store, &check}, &outcome.record)) {
                outcome.status = "stored";
                File_Stamp stamp;
                if (stamp_path(item.output.c_str(), stamp))
                    outcome.bytes = stamp.size;
            }
        }
        release_kavio_frame(frame);
        give_back(batch.memory, item.stamp.size);
    }
    gather_messages(nullptr);
    outcome.message = message_text(messages);
    outcome.seconds = seconds_since(start);
    return outcome;
}

void work(void *context)
{
    auto &batch = *static_cast<Batch *>(context);
    while (interrupt_signal() == 0) {
        std::size_t i = batch.next.fetch_add(1);
        if (i >= batch.to_convert.size())
            return;
        const Batch_Item &item = batch.items[batch.to_convert[i]];
        Outcome outcome = convert(batch, item);
        bool stored = std::string(outcome.status) == "stored";
        (stored ? batch.stored : batch.failed) += 1;
        batch.bytes_done += item.stamp.size;
        record(batch, item, outcome);
        {
            std::lock_guard<std::mutex> hold(batch.log_lock);
            batch.done += 1;
        }
        batch.finished.notify_all();
    }
}

std::string megabytes(double bytes)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", bytes / 1e6);
    return text;
}

void draw_progress(const Batch &batch, Clock::time_point start)
{
    double elapsed = seconds_since(start);
    double rate = elapsed > 0 ? double(batch.bytes_done) / elapsed : 0;
    double left = rate > 0 ? double(batch.bytes_total - batch.bytes_done) / rate : 0;
    std::fprintf(stderr, "\r\033[K%u/%zu files, %u failed, %s/s, %.0f s left", batch.done.load(),
                 batch.to_convert.size(), batch.failed.load(), megabytes(rate).c_str(), left);
    std::fflush(stderr);
}

const char *skip_message(Item_Kind kind)
{
    switch (kind) {
    case Item_Kind::up_to_date:
        return "up to date";
    case Item_Kind::not_kavio:
        return "not a Kavio image file";
    case Item_Kind::unreadable:
        return "cannot read the folder";
    case Item_Kind::convert:
        break;
    }
    return "";
}

} // namespace

Batch_Totals run_batch(const Batch_Options &options, std::vector<Batch_Item> &items)
{
    Batch_Totals totals;
    Batch batch{options, items, {}, {0}, {0}, {0}, {0}, {0}, 0, {}, {}, {}, nullptr, {}};
    if (!options.log_path.empty() && !options.dry_run) {
        batch.log = std::fopen(options.log_path.c_str(), "ab");
        if (!batch.log)
            std::fprintf(stderr, "veltra-batch: cannot write the log %s\n", options.log_path.c_str());
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Batch_Item &item = items[i];
        if (item.kind == Item_Kind::convert) {
            batch.to_convert.push_back(i);
            batch.bytes_total += item.stamp.size;
            continue;
        }
        if (options.dry_run)
            continue;
        Outcome outcome;
        outcome.status = item.kind == Item_Kind::unreadable ? "failed" : "skipped";
        outcome.message = skip_message(item.kind);
        (item.kind == Item_Kind::unreadable ? totals.failed : totals.skipped) += 1;
        record(batch, item, outcome);
    }
    if (options.dry_run) {
        for (std::size_t i : batch.to_convert)
            std::printf("%s -> %s\n", items[i].input.c_str(), items[i].output.c_str());
        return totals;
    }

    // Half the machine's memory for the images held at once.
    unsigned long long memory = physical_memory();
    batch.memory.limit = memory > 0 ? memory / 2 : uint64_t(1) << 32;
    unsigned jobs = options.jobs ? options.jobs : usable_processors();
    jobs = unsigned(std::min<std::size_t>(jobs, std::max<std::size_t>(batch.to_convert.size(), 1)));
    share_processors(jobs);
    bool progress = !options.quiet && standard_error_is_terminal();
    Clock::time_point start = Clock::now();

    std::unique_ptr<Thread[]> workers(new Thread[jobs]);
    unsigned started = 0;
    for (unsigned i = 0; i < jobs; ++i)
        started += start_thread(workers[i], work, &batch) ? 1u : 0u;
    if (started == 0)
        work(&batch);
    // Redrawn at most ten times a second until the last image is done; an
    // interrupt is seen within a tenth of a second.
    for (;;) {
        std::unique_lock<std::mutex> hold(batch.log_lock);
        if (batch.done == batch.to_convert.size() || started == 0 || interrupt_signal() != 0)
            break;
        batch.finished.wait_for(hold, std::chrono::milliseconds(100));
        hold.unlock();
        if (progress)
            draw_progress(batch, start);
    }
    for (unsigned i = 0; i < jobs; ++i)
        join_thread(workers[i]);
    if (progress)
        std::fputs("\r\033[K", stderr);
    if (batch.log)
        std::fclose(batch.log);

    totals.stored = batch.stored;
    totals.failed += batch.failed;
    totals.interrupted_by = interrupt_signal();
    if (!options.quiet) {
        double elapsed = seconds_since(start);
        double bytes = double(batch.bytes_done);
        std::fprintf(stderr, "veltra-batch: %u stored, %u skipped, %u failed; %s in %.2f s (%s/s)%s\n", totals.stored,
                     totals.skipped, totals.failed, megabytes(bytes).c_str(), elapsed,
                     megabytes(elapsed > 0 ? bytes / elapsed : 0).c_str(),
                     totals.interrupted_by ? "; interrupted" : "");
        std::sort(batch.failures.begin(), batch.failures.end());
        for (const std::string &failure : batch.failures)
            std::fprintf(stderr, "failed: %s\n", failure.c_str());
    }
    return totals;
}
