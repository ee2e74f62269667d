// SPDX-License-Identifier: MIT
// The progress line of a run over many inputs, on a terminal: what is done,
// what failed, the rate and the time left, redrawn at most ten times a
// second while workers convert.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start);

struct Progress {
    const char *unit = "files"; // what the inputs are called on the line
    std::size_t total = 0;   // inputs to convert
    uint64_t bytes_total = 0;
    std::atomic<unsigned> done{0}, failed{0};
    std::atomic<uint64_t> bytes_seen{0};
    Clock::time_point start = Clock::now();
    bool shown = false;      // drawn on standard error
    bool stopped = false;    // the workers stop before the last input, under lock
    std::mutex lock;
    std::condition_variable finished; // told when an input is done
};

// An input done: its bytes seen, and a failure counted where it failed.
void note_done(Progress &progress, uint64_t bytes, bool failed);

// The workers take no more inputs (one failed where one failure ends the
// run): following the progress ends.
void stop_progress(Progress &progress);

// Returns once every input is done, the workers stopped, or an interrupt
// came (seen within a tenth of a second), or at once without running
// workers; meanwhile redraws the line where it is shown.
void follow_progress(Progress &progress, bool workers_running);

// The line in its final state, then erased to make room for the summary.
void end_progress(Progress &progress);

std::string megabytes(double bytes);

// A line of its own on standard error (a terminal), drawn over the last.
void draw_line(const char *text);
void erase_line();
