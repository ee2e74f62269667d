// SPDX-License-Identifier: MIT
#include "many_files/progress.h"

#include "platform/process.h"

#include <cstdio>
#include <cstring>
#include <string>

// Counts finished inputs across threads and draws their progress on one terminal line. Workers
// report through note_done or stop_progress, and follow_progress wakes on the shared condition
// variable or by timeout, redrawing until a reason to stop appears. Once it has returned,
// end_progress draws the last state and erases it.
double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string megabytes(double bytes)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", bytes / 1e6);
    return text;
}

void note_done(Progress &progress, uint64_t bytes, bool failed)
{
    // Bytes and failures go in before done rises, so a follower that sees the last input done also
    // sees its share of both.
    progress.bytes_seen += bytes;
    progress.failed += failed ? 1 : 0;
    {
        std::lock_guard<std::mutex> hold(progress.lock);
        progress.done += 1;
    }
    progress.finished.notify_all();
}

void draw_line(const char *text)
{
    // Cut to the terminal's width as it is now: a line that wraps leaves
    // its first part behind at every redraw.
    int length = int(std::strlen(text));
    unsigned columns = terminal_columns();
    // One column stays free: 80 columns leave 79 characters. A width of 0 or 1 leaves the text
    // uncut.
    if (columns > 1 && unsigned(length) > columns - 1)
        length = int(columns - 1);
    std::fprintf(stderr, "\r\033[K%.*s", length, text);
    std::fflush(stderr);
}

void erase_line()
{
    std::fputs("\r\033[K", stderr);
}

void stop_progress(Progress &progress)
{
    {
        // Set under the lock, so the change cannot fall between the follower's check and its wait,
        // where the notification would be lost.
        std::lock_guard<std::mutex> hold(progress.lock);
        progress.stopped = true;
    }
    progress.finished.notify_all();
}

namespace {

void draw_progress(const Progress &progress)
{
    double elapsed = seconds_since(progress.start);
    uint64_t seen = progress.bytes_seen;
    double rate = elapsed > 0 ? double(seen) / elapsed : 0;
    // With 1000 MB in total and 250 MB seen in 10 s, the rate is 25 MB/s and 30 s are left. The
    // comparison also keeps the unsigned subtraction from wrapping.
    double left = rate > 0 && progress.bytes_total > seen ? double(progress.bytes_total - seen) / rate : 0;
    char text[256];
    std::snprintf(text, sizeof text, "%u/%zu %s, %u failed, %s/s, %.0f s left", progress.done.load(),
                  progress.total, progress.unit, progress.failed.load(), megabytes(rate).c_str(), left);
    draw_line(text);
}

} // namespace

void follow_progress(Progress &progress, bool workers_running)
{
    constexpr auto redraw_every = std::chrono::milliseconds(100);
    // Set one interval back, so the first wake already draws.
    Clock::time_point drawn = progress.start - redraw_every;
    for (;;) {
        std::unique_lock<std::mutex> hold(progress.lock);
        if (progress.done == progress.total || progress.stopped || !workers_running || interrupt_signal() != 0)
            break;
        progress.finished.wait_for(hold, redraw_every);
        // Released before drawing, so a slow terminal does not hold up workers in note_done.
        hold.unlock();
        if (progress.shown && Clock::now() - drawn >= redraw_every) {
            draw_progress(progress);
            drawn = Clock::now();
        }
    }
}

void end_progress(Progress &progress)
{
    if (!progress.shown)
        return;
    draw_progress(progress);
    erase_line();
}
