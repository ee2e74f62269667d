// SPDX-License-Identifier: MIT
#include "batch/watch_state.h"

#include "kavio/kavio_reader.h"
#include "platform/process.h"

#include <algorithm>
#include <string>

namespace {

// Whether the file is as long as its header says: whole, but not yet
// settled, rather than still being written.
bool whole_when_last_seen(const Watch &watch, const Tracked &file)
{
    // The size handed over is the one in the file's stamp, so the answer is about the file as the
    // watch last saw it.
    return is_whole_kavio_file(path_of(watch.tracked, file), &file.stamp.size);
}

} // namespace

bool frame_pending(const Watch &watch, const Tracked &file)
{
    // The test for waiting comes first, so the magic is looked up by path only for files the watch
    // still waits for.
    return waited_for(file) && kavio_magic(path_of(watch.tracked, file)) == Magic::kavio;
}

bool any_frame_pending(const Watch &watch)
{
    // The waiting list holds indexes into tracked.files, not files; the search ends at the first
    // pending frame.
    return std::any_of(watch.waiting.begin(), watch.waiting.end(),
                       [&](std::size_t index) { return frame_pending(watch, watch.tracked.files[index]); });
}

void draw_watch_line(Watch &watch)
{
    // Returning here leaves line_shown as it was, since nothing was drawn.
    if (watch.options.quiet || !standard_error_is_terminal())
        return;
    Batch_Totals totals = batch_totals(watch.batch);
    auto counted = [](std::size_t n, const char *one, const char *many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    // With two folders, one file and one frame stored this reads "watching 2 folders, 1 file: 1
    // stored, 0 failed".
    std::string text = "watching " + counted(watch.folders, "folder", "folders") + ", " +
                       counted(watch.tracked.files.size(), "file", "files") + ": " + std::to_string(totals.stored) +
                       " stored, " + std::to_string(totals.failed) + " failed";
    if (!watch.last_stored.empty())
        text += "; last: " + watch.last_stored;
    draw_line(text.c_str());
    watch.line_shown = true;
}

void report_pending(Watch &watch)
{
    for (std::size_t index : watch.waiting) {
        const Tracked &file = watch.tracked.files[index];
        if (!frame_pending(watch, file))
            continue;
        // This has to come before the note below, so that the file does not stand under both its
        // old failure and the new reason.
        if (file.failed)
            forget_failures(watch.batch, path_of(watch.tracked, file)); // an earlier version's (or try's)
        // The failed store is asked about first: such a file can be whole as well, and would
        // otherwise be reported as merely unsettled.
        const char *why = watch.failing.count(path_of(watch.tracked, file))
                              ? "not converted: its store failed, and the watch ended before it tried again"
                          : whole_when_last_seen(watch, file) ? "not converted: the watch ended before it settled"
                                                              : "not converted: still being written";
        note_unconverted(watch.batch, item_of(watch, file), why);
    }
}
