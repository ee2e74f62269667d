// SPDX-License-Identifier: MIT
// What veltra-batch's watch holds while it runs, and what it says of
// itself: its line on a terminal, and the frames it ends before it has
// converted them.
#pragma once

#include "batch/batch_run.h"
#include "batch/tracked_files.h"
#include "many_files/inputs.h"
#include "many_files/options.h"
#include "many_files/progress.h"
#include "platform/folder_watch.h"

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

struct Watch {
    Watch(const Run_Options &run_options, Batch &run) : options(run_options), batch(run)
    {
    }
    const Run_Options &options;
    Batch &batch;
    Folder_Watch notices;
    std::set<std::string> unreadable; // folders (and entries) that failed, reported once until they mend
    Tracked_Files tracked;
    std::vector<std::size_t> waiting;  // those not yet handled as they are now, in order
    std::vector<std::size_t> looking_again; // those to be judged again once their stamps can show a rewrite
    std::size_t folders = 0;
    // Every folder watched, each on a file system whose every change the
    // watch is told of, and none unreadable: then only notices need scans.
    bool told_every_change = false;
    // A folder first watched after it was listed: what came into it
    // between the two is seen by a scan once more.
    std::set<std::string> watched_folders;
    bool scan_again = false;
    std::string last_stored;
    bool line_shown = false;
    // The files whose store failed for a reason that may pass, tried again
    // every settle time: since when, as long as --give-up.
    std::map<std::string, Clock::time_point> failing;
};

inline Input_Item item_of(const Watch &watch, const Tracked &file)
{
    Input_Item item;
    item.input = path_of(watch.tracked, file);
    item.output = output_of(watch.tracked, file);
    item.stamp = file.stamp;
    return item;
}

// A frame the watch has not converted yet: one still waited for that
// starts as a Kavio file.
bool frame_pending(const Watch &watch, const Tracked &file);
bool any_frame_pending(const Watch &watch);

// The watch's line on a terminal: what it watches and has stored.
void draw_watch_line(Watch &watch);

// The frames a watch ends before it has converted them, in order of their
// paths: each is counted, logged and named, with why.
void report_pending(Watch &watch);
