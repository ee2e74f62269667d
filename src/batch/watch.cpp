// SPDX-License-Identifier: MIT
#include "batch/watch.h"

#include "batch/batch_items.h"
#include "kavio/kavio_reader.h"
#include "many_files/inputs.h"
#include "many_files/paths.h"
#include "many_files/progress.h"
#include "platform/folder.h"
#include "platform/folder_watch.h"
#include "platform/input_file.h"
#include "platform/process.h"

#include <algorithm>
#include <iterator>
#include <cstdio>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

// Every file is stat'ed every --poll seconds, notice or not: the only way to
// see what another host writes to a share. Files waited for are looked at
// more often.
constexpr double pending_every = 0.25;
// Notices come with every write a camera makes: scans follow them no more
// often than this.
constexpr double scan_at_most_every = 0.25;

struct Tracked {
    Input_Item item;         // its stamp: as last seen
    std::string output_key;  // its output, normalized: where two files would be stored as one
    Clock::time_point since; // when that version was first seen
    File_Stamp handled;      // the version converted, judged, reported or found no Kavio file
    bool handled_any = false;
    bool failed = false;     // its last version failed, and is counted so
    unsigned generation = 0; // the last scan that found it
};

enum class Readiness { wait, ready, report, not_kavio };

// What a file's header says of it: a Kavio file as long as its header says
// is complete; one that is not yet is waited for.
Readiness read_readiness(const Tracked &file, double unchanged, const Run_Options &options)
{
    if (unchanged < options.settle)
        return Readiness::wait;
    Input_File input;
    if (!open_input_file(file.item.input.c_str(), input))
        return input_held_by_writer(file.item.input.c_str()) || unchanged < options.give_up ? Readiness::wait
                                                                                             : Readiness::report;
    unsigned char header[kavio_header_size] = {};
    std::size_t got = read_input_file(input, header, sizeof header);
    close_input_file(input);
    // An empty file may be a frame about to be written, but one left so
    // is no Kavio file, as a run without the watch takes it.
    if ((got >= 2 && (header[0] != 'I' || header[1] != 'M')) || (got < 2 && unchanged >= options.give_up))
        return Readiness::not_kavio;
    if (got == sizeof header && is_whole_kavio_file(header, file.item.stamp.size) &&
        !input_held_by_writer(file.item.input.c_str()))
        return Readiness::ready;
    // Short of its size, or held: reported once it has stayed so too long.
    return unchanged < options.give_up ? Readiness::wait : Readiness::report;
}

struct Watch {
    Watch(const Run_Options &run_options, Batch &run) : options(run_options), batch(run)
    {
    }
    const Run_Options &options;
    Batch &batch;
    Folder_Watch notices;
    std::set<std::string> unreadable; // folders (and entries) that failed, reported once until they mend
    std::unordered_map<std::string, Tracked> files;
    std::size_t folders = 0;
    // Every folder watched, each on a file system whose every change the
    // watch is told of, and none unreadable: then only notices need scans.
    bool told_every_change = false;
    // A folder first watched after it was listed: what came into it
    // between the two is seen by a scan once more.
    std::set<std::string> watched_folders;
    bool scan_again = false;
    unsigned generation = 0;
    std::string last_stored;
    bool line_shown = false;
};

// Every folder is watched again at each scan: one removed and made again is
// another folder to the system, whose notices its old watch never gets.
// True when each is watched and tells of every change.
bool notice_folders(Watch &watch, const std::vector<std::string> &folders)
{
    watch.folders = folders.size();
    bool every = true;
    std::set<std::string> watched;
    for (const std::string &folder : folders) {
        every = watch_folder(watch.notices, folder.c_str()) && notices_every_change(folder.c_str()) && every;
        watched.insert(folder);
        watch.scan_again = watch.scan_again || watch.watched_folders.count(folder) == 0;
    }
    watch.watched_folders = std::move(watched);
    return every;
}

bool at_or_below(const std::string &path, const std::string &folder)
{
    return path.compare(0, folder.size(), folder) == 0 &&
           (path.size() == folder.size() || is_path_separator(path[folder.size()]));
}

// A folder that cannot be read is reported once, until it can be again
// (then its failure is forgotten); the files below it are kept meanwhile,
// not taken for gone and found anew.
void note_unreadable(Watch &watch, const std::vector<Input_Item> &found)
{
    std::set<std::string> failing;
    std::vector<Input_Item> newly;
    for (const Input_Item &item : found) {
        if (item.kind != Item_Kind::failed)
            continue;
        failing.insert(item.input);
        if (watch.unreadable.count(item.input) == 0)
            newly.push_back(item);
    }
    for (const std::string &mended : watch.unreadable) {
        if (failing.count(mended) == 0)
            forget_failures(watch.batch, mended);
    }
    watch.unreadable = std::move(failing);
    if (!newly.empty())
        convert_round(watch.batch, newly, false, nullptr);
}

bool below_unreadable(const Watch &watch, const std::string &path)
{
    return std::any_of(watch.unreadable.begin(), watch.unreadable.end(),
                       [&](const std::string &folder) { return at_or_below(path, folder); });
}

// Lists the folders and stats every file: new files are tracked, changed
// ones waited for anew, those gone forgotten. True when a file is new or
// changed.
bool scan(Watch &watch, Clock::time_point now)
{
    std::vector<Input_Item> found;
    std::vector<std::string> folders;
    list_watched(watch.options, found, folders);
    watch.scan_again = false;
    bool every = notice_folders(watch, folders);
    note_unreadable(watch, found);
    watch.told_every_change = every && watch.unreadable.empty();
    watch.generation += 1;
    bool news = false;
    for (Input_Item &item : found) {
        File_Stamp stamp = item.stamp;
        if (item.kind != Item_Kind::convert || (!stamp.regular && !stamp_path(item.input.c_str(), stamp)) ||
            !stamp.regular)
            continue;
        auto [at, added] = watch.files.try_emplace(item.input);
        Tracked &file = at->second;
        if (added) {
            file.output_key = normalized_path(item.output);
            file.item = std::move(item);
            // Where it lies below -o was needed once, for its output.
            std::string().swap(file.item.placed);
            file.item.stamp = stamp;
            file.since = now;
        } else if (!same_stamp(file.item.stamp, stamp)) {
            file.item.stamp = stamp;
            file.since = now;
        }
        news = news || added || file.since == now;
        file.generation = watch.generation;
    }
    for (auto at = watch.files.begin(); at != watch.files.end();) {
        bool kept = at->second.generation == watch.generation || below_unreadable(watch, at->first);
        at = kept ? std::next(at) : watch.files.erase(at);
    }
    return news;
}

bool waited_for(const Tracked &file)
{
    return !file.handled_any || !same_stamp(file.handled, file.item.stamp);
}

// Looks again at the files waited for only; true when one changed.
bool poll_waiting(Watch &watch, Clock::time_point now)
{
    bool news = false;
    for (auto &[path, file] : watch.files) {
        if (!waited_for(file))
            continue;
        File_Stamp stamp;
        if (stamp_path(path.c_str(), stamp) && !same_stamp(stamp, file.item.stamp)) {
            file.item.stamp = stamp;
            file.since = now;
            news = true;
        }
    }
    return news;
}

// A frame the watch has not converted yet: one still waited for that starts
// as a Kavio file.
bool frame_pending(const Tracked &file)
{
    return waited_for(file) && kavio_magic(file.item.input) == Magic::kavio;
}

void handle(Tracked &file)
{
    file.handled = file.item.stamp;
    file.handled_any = true;
}

void draw_watch_line(Watch &watch)
{
    if (watch.options.quiet || !standard_error_is_terminal())
        return;
    Batch_Totals totals = batch_totals(watch.batch);
    auto counted = [](std::size_t n, const char *one, const char *many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    std::string text = "watching " + counted(watch.folders, "folder", "folders") + ", " +
                       counted(watch.files.size(), "file", "files") + ": " + std::to_string(totals.stored) +
                       " stored, " + std::to_string(totals.failed) + " failed";
    if (!watch.last_stored.empty())
        text += "; last: " + watch.last_stored;
    draw_line(text.c_str());
    watch.line_shown = true;
}

// A file that would be stored as the output of another Kavio file the watch
// holds (not the same file at another path) fails and stores nothing, as a
// run without the watch refuses both: neither overwrites the other's TIFF.
void refuse_shared_outputs(const Watch &watch, const std::vector<Tracked *> &taken, std::vector<Input_Item> &round)
{
    std::unordered_multimap<std::string_view, const Tracked *> by_output;
    for (const auto &entry : watch.files)
        by_output.emplace(entry.second.output_key, &entry.second);
    for (std::size_t i = 0; i < round.size(); ++i) {
        auto [first, last] = by_output.equal_range(taken[i]->output_key);
        for (auto at = first; at != last; ++at) {
            const Input_Item &other = at->second->item;
            if ((other.stamp.device != round[i].stamp.device || other.stamp.inode != round[i].stamp.inode) &&
                kavio_magic(other.input) == Magic::kavio) {
                round[i].kind = Item_Kind::failed;
                round[i].reason = "would be stored over " + round[i].output + ", the output of " + other.input;
                break;
            }
        }
    }
}

// Converts the files that are complete (and reports those left short too
// long); true when any was.
bool convert_ready(Watch &watch, Clock::time_point now)
{
    std::vector<Input_Item> round;
    std::vector<Tracked *> taken;
    for (auto &[path, file] : watch.files) {
        if (!waited_for(file))
            continue;
        double unchanged = std::chrono::duration<double>(now - file.since).count();
        Readiness readiness = read_readiness(file, unchanged, watch.options);
        if (readiness == Readiness::not_kavio) {
            handle(file);
        } else if (readiness != Readiness::wait) {
            round.push_back(file.item);
            taken.push_back(&file);
        }
    }
    if (round.empty())
        return false;
    refuse_shared_outputs(watch, taken, round);
    std::vector<Item_Result> results;
    convert_round(watch.batch, round, false, &results);
    for (std::size_t i = 0; i < round.size(); ++i) {
        Tracked &file = *taken[i];
        if (results[i] == Item_Result::changed || results[i] == Item_Result::interrupted) {
            file.since = now; // waited for anew
            continue;
        }
        handle(file);
        // What finally became of the file is what the summary says.
        bool failed = results[i] == Item_Result::failed;
        if (file.failed && !failed)
            forget_failures(watch.batch, round[i].input);
        file.failed = failed;
        if (results[i] == Item_Result::stored)
            watch.last_stored = round[i].input;
    }
    say_log_failure(watch.batch);
    return true;
}

// The normal run first, over what is complete: the files collected are
// looked at again after the settle time, and those short or changed since
// are left to the watch.
void first_run(Watch &watch, std::vector<Input_Item> &items)
{
    const Run_Options &options = watch.options;
    Folder_Watch none;
    if (options.settle > 0)
        wait_for_change(none, options.settle);
    // What the run itself reports failed is not reported again by the scan.
    for (const Input_Item &item : items) {
        if (item.kind == Item_Kind::failed)
            watch.unreadable.insert(item.input);
    }
    Clock::time_point now = Clock::now();
    scan(watch, now);
    std::vector<Input_Item> round;
    for (Input_Item &item : items) {
        auto file = watch.files.find(item.input);
        if (item.kind == Item_Kind::convert) {
            if (file == watch.files.end() || !same_stamp(file->second.item.stamp, item.stamp))
                continue; // changed while the run looked: the watch takes it
            Tracked &tracked = file->second;
            tracked.since = now - std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(options.settle));
            if (read_readiness(tracked, options.settle, options) != Readiness::ready)
                continue;
        }
        round.push_back(item);
    }
    std::vector<Item_Result> results;
    convert_round(watch.batch, round, true, &results);
    for (std::size_t i = 0; i < round.size(); ++i) {
        auto file = watch.files.find(round[i].input);
        if (file == watch.files.end())
            continue;
        if (results[i] == Item_Result::other || results[i] == Item_Result::changed ||
            results[i] == Item_Result::interrupted)
            continue;
        file->second.handled = round[i].stamp;
        file->second.handled_any = true;
        file->second.failed = results[i] == Item_Result::failed;
    }
    say_log_failure(watch.batch);
}

// The frames a watch ends before it has converted them: each is counted,
// logged and named.
void report_pending(Watch &watch)
{
    std::vector<const Tracked *> pending;
    for (const auto &entry : watch.files) {
        if (frame_pending(entry.second))
            pending.push_back(&entry.second);
    }
    std::sort(pending.begin(), pending.end(),
              [](const Tracked *a, const Tracked *b) { return a->item.input < b->item.input; });
    for (const Tracked *file : pending) {
        if (file->failed)
            forget_failures(watch.batch, file->item.input); // an earlier version's
        note_unconverted(watch.batch, file->item, "not converted: still being written");
    }
}

} // namespace

Batch_Totals watch_folders(const Run_Options &options, std::vector<Input_Item> &items)
{
    Batch_Run batch = start_batch(options);
    Watch watch(options, *batch);
    open_folder_watch(watch.notices);
    first_run(watch, items);
    // The watch keeps what it tracks; the first run's list goes.
    std::vector<Input_Item>().swap(items);

    // --idle counts the time the scans have looked and seen nothing new:
    // a poll on a share may be all that sees a frame.
    Clock::time_point now = Clock::now();
    Clock::time_point last_scan = now, quiet_since = now;
    draw_watch_line(watch);
    while (interrupt_signal() == 0) {
        bool waiting = std::any_of(watch.files.begin(), watch.files.end(),
                                   [](const auto &entry) { return waited_for(entry.second); });
        double until_scan = watch.scan_again
                                ? 0
                                : options.poll - std::chrono::duration<double>(Clock::now() - last_scan).count();
        bool noticed = wait_for_change(watch.notices, std::max(0.0, waiting ? std::min(pending_every, until_scan)
                                                                             : until_scan));
        if (interrupt_signal() != 0)
            break;
        now = Clock::now();
        double since_scan = std::chrono::duration<double>(now - last_scan).count();
        if (noticed && since_scan < scan_at_most_every) {
            Folder_Watch none;
            wait_for_change(none, scan_at_most_every - since_scan);
            now = Clock::now();
            since_scan = scan_at_most_every;
        }
        // Where the system tells of every change, a poll would find nothing
        // a notice has not told: an idle watch then costs nothing per file.
        bool news = false;
        if (noticed || watch.scan_again || (since_scan >= options.poll && !watch.told_every_change)) {
            news = scan(watch, now);
            last_scan = now;
        } else {
            news = poll_waiting(watch, now);
            if (watch.told_every_change)
                last_scan = now; // no notice is a look that found nothing
        }
        if (convert_ready(watch, now))
            news = true;
        if (news)
            quiet_since = Clock::now();
        draw_watch_line(watch);
        // It waits for the frames still being written.
        if (options.idle >= 0 && std::chrono::duration<double>(last_scan - quiet_since).count() >= options.idle &&
            std::none_of(watch.files.begin(), watch.files.end(),
                         [](const auto &entry) { return frame_pending(entry.second); }))
            break;
    }
    if (watch.line_shown)
        erase_line();
    report_pending(watch);
    close_folder_watch(watch.notices);
    return finish_batch(*batch);
}
