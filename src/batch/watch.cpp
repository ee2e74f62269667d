// SPDX-License-Identifier: MIT
#include "batch/watch.h"

#include "batch/batch_items.h"
#include "batch/tracked_files.h"
#include "batch/watch_state.h"
#include "kavio/kavio_reader.h"
#include "many_files/inputs.h"
#include "many_files/paths.h"
#include "many_files/progress.h"
#include "many_files/readiness.h"
#include "platform/folder.h"
#include "platform/folder_watch.h"
#include "platform/input_file.h"
#include "platform/process.h"
#include "platform/work_buffer.h"

#include <algorithm>
#include <functional>
#include <map>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// Every file is stat'ed every --poll seconds, notice or not: the only way to
// see what another host writes to a share. Files waited for are looked at
// more often.
constexpr double pending_every = 0.25;
// Notices come with every write a camera makes: scans follow them no more
// often than this.
constexpr double scan_at_most_every = 0.25;

void find_waiting(Watch &watch)
{
    watch.waiting.clear();
    watch.looking_again.clear();
    for (std::size_t i = 0; i < watch.tracked.files.size(); ++i) {
        if (waited_for(watch.tracked.files[i]))
            watch.waiting.push_back(i);
        else if (watch.tracked.files[i].look_again)
            watch.looking_again.push_back(i);
    }
}

// A version stored or judged up to date while its stamp kept whole seconds
// and was that recent: a rewrite in the same second would leave the stamp
// as it is, and the watch would never see it. It is judged again once the
// stamp can tell (the same-tick rule then compares the samples).
void handle_version(Watch &watch, Tracked &file, const File_Stamp &version, Item_Result result)
{
    handle(file, version);
    file.look_again = (result == Item_Result::stored || result == Item_Result::up_to_date) &&
                      stamp_may_hide_a_rewrite(version);
    if (file.look_again)
        watch.looking_again.push_back(std::size_t(&file - watch.tracked.files.data()));
}

// The versions whose stamps can now tell, for a second look.
void take_second_looks(Watch &watch, std::vector<Input_Item> &round, std::vector<Tracked *> &taken)
{
    auto done = [&](std::size_t index) {
        Tracked &file = watch.tracked.files[index];
        if (!file.look_again || waited_for(file)) {
            file.look_again = false; // changed since: waited for as any change is
            return true;
        }
        if (stamp_may_hide_a_rewrite(file.stamp))
            return false;
        file.look_again = false;
        round.push_back(item_of(watch, file));
        round.back().second_look = true;
        taken.push_back(&file);
        return true;
    };
    watch.looking_again.erase(std::remove_if(watch.looking_again.begin(), watch.looking_again.end(), done),
                              watch.looking_again.end());
}

void drop_handled(Watch &watch)
{
    auto handled = [&](std::size_t index) { return !waited_for(watch.tracked.files[index]); };
    watch.waiting.erase(std::remove_if(watch.waiting.begin(), watch.waiting.end(), handled), watch.waiting.end());
}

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

bool at_or_below(std::string_view path, const std::string &folder)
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

bool below_unreadable(const Watch &watch, std::string_view path)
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
    std::vector<const Input_Item *> listed;
    for (Input_Item &item : found) {
        if (item.kind == Item_Kind::convert && (item.stamp.regular || stamp_path(item.input.c_str(), item.stamp)) &&
            item.stamp.regular)
            listed.push_back(&item);
    }
    auto by_path = [](const Input_Item *a, const Input_Item *b) { return a->input < b->input; };
    std::sort(listed.begin(), listed.end(), by_path);
    auto same_path = [](const Input_Item *a, const Input_Item *b) { return a->input == b->input; };
    listed.erase(std::unique(listed.begin(), listed.end(), same_path), listed.end());

    // The listing merged into the files held, their text made anew.
    Tracked_Files next;
    next.files.reserve(listed.size());
    next.text.reserve(watch.tracked.text.size());
    bool news = false;
    std::size_t held = 0;
    auto keep_unlisted = [&](const char *until) {
        for (; held < watch.tracked.files.size() && (!until || std::strcmp(path_of(watch.tracked, watch.tracked.files[held]), until) < 0);
             ++held) {
            const Tracked &file = watch.tracked.files[held];
            if (below_unreadable(watch, path_of(watch.tracked, file)))
                add_file(next, file, path_of(watch.tracked, file), output_of(watch.tracked, file));
        }
    };
    for (const Input_Item *item : listed) {
        keep_unlisted(item->input.c_str());
        bool known = held < watch.tracked.files.size() && item->input == path_of(watch.tracked, watch.tracked.files[held]);
        Tracked file = known ? watch.tracked.files[held++] : Tracked{};
        if (!known)
            file.output_hash = std::hash<std::string>()(normalized_path(item->output));
        if (!known || !same_stamp(file.stamp, item->stamp)) {
            file.stamp = item->stamp;
            file.since = now;
            news = true;
        }
        add_file(next, file, item->input, item->output);
    }
    keep_unlisted(nullptr);
    watch.tracked = std::move(next);
    find_waiting(watch);
    // The listing's many small strings are gone: their pages go back.
    found.clear();
    found.shrink_to_fit();
    release_free_memory();
    return news;
}

// Looks again at the files waited for only; true when one changed.
bool poll_waiting(Watch &watch, Clock::time_point now)
{
    bool news = false;
    for (std::size_t index : watch.waiting) {
        Tracked &file = watch.tracked.files[index];
        File_Stamp stamp;
        if (stamp_path(path_of(watch.tracked, file), stamp) && !same_stamp(stamp, file.stamp)) {
            file.stamp = stamp;
            file.since = now;
            news = true;
        }
    }
    return news;
}

// A file that would be stored as the output of another Kavio file the watch
// holds (not the same file at another path) fails and stores nothing, as a
// run without the watch refuses both: neither overwrites the other's TIFF.
void refuse_shared_outputs(const Watch &watch, const std::vector<Tracked *> &taken, std::vector<Input_Item> &round)
{
    // One pass over the files held, each looked up among the round's by
    // its output's hash: a round may hold every file of a quarter million.
    std::vector<std::pair<uint64_t, std::size_t>> wanted;
    wanted.reserve(round.size());
    for (std::size_t i = 0; i < round.size(); ++i)
        wanted.emplace_back(taken[i]->output_hash, i);
    std::sort(wanted.begin(), wanted.end());
    std::vector<std::string> keys(round.size());
    for (const Tracked &other : watch.tracked.files) {
        auto match = std::lower_bound(wanted.begin(), wanted.end(), std::make_pair(other.output_hash, std::size_t(0)));
        for (; match != wanted.end() && match->first == other.output_hash; ++match) {
            std::size_t i = match->second;
            const Tracked &file = *taken[i];
            if (round[i].kind == Item_Kind::failed ||
                (other.stamp.device == file.stamp.device && other.stamp.inode == file.stamp.inode))
                continue;
            if (keys[i].empty())
                keys[i] = normalized_path(round[i].output);
            if (normalized_path(output_of(watch.tracked, other)) == keys[i] &&
                kavio_magic(path_of(watch.tracked, other)) == Magic::kavio) {
                round[i].kind = Item_Kind::failed;
                round[i].reason =
                    "would be stored over " + round[i].output + ", the output of " + path_of(watch.tracked, other);
            }
        }
    }
}

// A file whose store failed for a reason that may pass is tried again a
// settle time later (the earlier try's failure forgotten then), until it
// has failed so for --give-up: that failure stands, said to be final.
// Whether it is to be tried again.
bool try_again(Watch &watch, Tracked &file, const Input_Item &item, Item_Result result, Clock::time_point now)
{
    if (result != Item_Result::failed_for_now) {
        watch.failing.erase(item.input);
        return false;
    }
    auto first = watch.failing.emplace(item.input, now).first;
    double failing = std::chrono::duration<double>(now - first->second).count();
    file.failed = true;
    if (failing < watch.options.give_up) {
        file.since = now;
        return true;
    }
    watch.failing.erase(first);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.0f", failing);
    std::string why = std::string("not converted: its store failed for ") + seconds + " s, as long as --give-up allows: " +
                      listed_failure(watch.batch, item.input);
    forget_failures(watch.batch, item.input);
    note_unconverted(watch.batch, item, why.c_str());
    return false;
}

// Converts the files that are complete (and reports those left short too
// long), and takes the second looks due; true when any was converted or
// reported.
bool convert_ready(Watch &watch, Clock::time_point now)
{
    std::vector<Input_Item> round;
    std::vector<Tracked *> taken;
    for (std::size_t index : watch.waiting) {
        Tracked &file = watch.tracked.files[index];
        double unchanged = std::chrono::duration<double>(now - file.since).count();
        Readiness readiness = file_readiness(path_of(watch.tracked, file), file.stamp.size, unchanged,
                                             watch.options.settle, watch.options.give_up);
        if (readiness == Readiness::not_kavio) {
            handle(file, file.stamp);
        } else if (readiness != Readiness::wait) {
            round.push_back(item_of(watch, file));
            taken.push_back(&file);
        }
    }
    take_second_looks(watch, round, taken);
    bool news = false;
    if (!round.empty()) {
        refuse_shared_outputs(watch, taken, round);
        // A try again replaces the failure of the try before.
        for (const Input_Item &item : round) {
            if (watch.failing.count(item.input))
                forget_failures(watch.batch, item.input);
        }
        std::vector<Item_Result> results;
        convert_round(watch.batch, round, false, &results);
        for (std::size_t i = 0; i < round.size(); ++i) {
            Tracked &file = *taken[i];
            news = news || !(round[i].second_look && results[i] == Item_Result::up_to_date);
            if (results[i] == Item_Result::changed || results[i] == Item_Result::interrupted) {
                file.since = now; // waited for anew
                continue;
            }
            if (try_again(watch, file, round[i], results[i], now))
                continue;
            handle_version(watch, file, file.stamp, results[i]);
            // What finally became of the file is what the summary says.
            bool failed = results[i] == Item_Result::failed || results[i] == Item_Result::failed_for_now;
            if (file.failed && !failed)
                forget_failures(watch.batch, round[i].input);
            file.failed = failed;
            if (results[i] == Item_Result::stored)
                watch.last_stored = round[i].input;
        }
        say_log_failure(watch.batch);
        // The round's many small strings are gone: their pages go back.
        std::vector<Input_Item>().swap(round);
        release_free_memory();
    }
    drop_handled(watch);
    return news;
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
        if (item.kind == Item_Kind::convert) {
            Tracked *file = find_file(watch.tracked, item.input);
            if (!file || !same_stamp(file->stamp, item.stamp))
                continue; // changed while the run looked: the watch takes it
            file->since = now - std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(options.settle));
            if (file_readiness(item.input.c_str(), file->stamp.size, options.settle, options.settle, options.give_up) !=
                Readiness::ready)
                continue;
        } else if (item.kind == Item_Kind::other) {
            // Not a Kavio file as the run first looked, but empty then (a
            // frame about to be written) or changed since: the watch takes it.
            Tracked *file = find_file(watch.tracked, item.input);
            if (file && (item.stamp.size < 2 || !same_stamp(file->stamp, item.stamp)))
                continue;
        }
        round.push_back(item);
    }
    std::vector<Item_Result> results;
    convert_round(watch.batch, round, true, &results);
    for (std::size_t i = 0; i < round.size(); ++i) {
        Tracked *file = find_file(watch.tracked, round[i].input);
        if (!file || results[i] == Item_Result::other || results[i] == Item_Result::changed ||
            results[i] == Item_Result::interrupted || try_again(watch, *file, round[i], results[i], now))
            continue;
        file->failed = results[i] == Item_Result::failed || results[i] == Item_Result::failed_for_now;
        handle_version(watch, *file, round[i].stamp, results[i]);
    }
    drop_handled(watch);
    say_log_failure(watch.batch);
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
    release_free_memory();

    // --idle counts the time the scans have looked and seen nothing new:
    // a poll on a share may be all that sees a frame.
    Clock::time_point now = Clock::now();
    Clock::time_point last_scan = now, quiet_since = now;
    draw_watch_line(watch);
    while (interrupt_signal() == 0) {
        bool waiting = !watch.waiting.empty() || !watch.looking_again.empty();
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
            !any_frame_pending(watch) && watch.looking_again.empty())
            break;
    }
    if (watch.line_shown)
        erase_line();
    report_pending(watch);
    close_folder_watch(watch.notices);
    return finish_batch(*batch);
}
