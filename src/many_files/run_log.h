// SPDX-License-Identifier: MIT
// The log of a run over many inputs (--log): one JSON object per line, the
// run's own first, then one for each input, each line in one write.
#pragma once

#include "convert/conversion.h"
#include "messages.h"
#include "platform/log_file.h"

#include <cstdint>
#include <string>
#include <vector>

struct Run_Log {
    Log_File file;
    bool logging = false; // open, and nothing has failed yet
    int error = 0;        // the first error of opening or writing, or 0
    std::string run_id;   // the name every line of the run carries
};

// A time in seconds since 1970 as ISO 8601 in UTC ("2027-01-04T22:43:59Z");
// "" where the system cannot tell it. Of one thread at a time.
std::string utc_time(int64_t seconds);

// Opens path for appending (its folder made as needed) and writes the run's
// line: its name, the version, the start and the arguments.
void open_run_log(Run_Log &log, const std::string &path, const std::vector<std::string> &arguments);

// After the first failure nothing more is written; log.error keeps it.
void write_log_line(Run_Log &log, const std::string &text);

// Closes the log; a failure to close is kept in log.error.
void close_run_log(Run_Log &log);

// What became of one input.
struct Input_Report {
    std::string input, output; // an empty output is logged as null
    const char *status = "failed";
    bool converted = false;    // read, and a window resolved: the image's fields are known
    int16_t width = 0, height = 0, bits = 0;
    Conversion_Record record;
    uint64_t bytes = 0;
    double seconds = 0;
    std::string message, comment;
    int reason = 0;            // the system's error behind a failure, or 0
    bool timed = false;        // veltra-stack --times: time, in seconds from the first frame's
    double time = 0;
};

std::string input_line(const Run_Log &log, const Input_Report &report);

// A thread's gathered messages as one line: each said line kept, joined by "; ".
std::string message_text(const Message_Log &messages);
