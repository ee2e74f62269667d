// SPDX-License-Identifier: MIT
// What a veltra-batch run knows of itself and of the round it converts,
// shared by its workers, its conversion of one item and its report.
#pragma once

#include "batch/batch_run.h"
#include "convert/conversion.h"
#include "many_files/progress.h"
#include "many_files/run_log.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// At most `limit` bytes of images held at once, and always one image.
struct Memory_Budget {
    std::mutex lock;
    std::condition_variable freed;
    uint64_t limit = 0, held = 0;
};

enum class Result { stored, up_to_date, skipped, failed, interrupted, would_convert, changed };

struct Outcome {
    Result result = Result::failed;
    int16_t width = 0, height = 0;
    bool converted = false; // the frame was read and a window resolved
    Conversion_Record record;
    uint64_t bytes = 0;
    double seconds = 0;
    std::string message, comment;
    int reason = 0;         // the system's error behind the failure, or 0
    const char *why = "";   // with would_convert: why it would be
};

struct Batch {
    explicit Batch(const Run_Options &batch_options) : options(batch_options)
    {
    }
    const Run_Options &options;
    Batch_Totals totals;                  // of the rounds done
    // The round being converted.
    std::vector<Input_Item> *items = nullptr;
    std::vector<std::size_t> to_convert;
    std::vector<Item_Result> *results = nullptr;
    std::atomic<std::size_t> next{0};
    std::atomic<unsigned> stored{0}, up_to_date{0}, interrupted{0};
    std::atomic<uint64_t> bytes_stored{0};
    Progress progress;
    Memory_Budget memory;
    std::mutex log_lock;
    Run_Log log;
    std::vector<std::string> failures;    // "input : message", under log_lock
    unsigned unlisted_failures = 0;       // those there was no memory to list
    std::vector<std::string> would_store; // with -n: a line per input to convert, in order
    unsigned forgotten = 0;               // failures counted, then forgotten: not failures in the end
    bool log_failure_said = false;
    unsigned jobs = 1;
};
