// SPDX-License-Identifier: MIT
#include "stack/store_watch.h"

#include "many_files/paths.h"
#include "many_files/progress.h"
#include "many_files/readiness.h"
#include "platform/folder.h"
#include "platform/folder_watch.h"
#include "platform/process.h"
#include "stack/ome_zarr.h"
#include "stack/stack_frames.h"
#include "stack/stack_grid.h"
#include "stack/stack_run.h"
#include "zarr/zarr_store.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <map>
#include <set>
#include <unordered_set>
#include <string>
#include <vector>

namespace {

// A frame as the watch last saw it: since when it has been so.
struct Seen {
    File_Stamp stamp;
    Clock::time_point since;
};

struct Watch {
    const Run_Options &options;
    std::map<std::string, Seen> seen;
    bool started = false; // something stored, or found up to date
    std::size_t stored_points = 0, stored_frames = 0;
    std::vector<std::string> stored;  // the frames the store holds, by time point
    std::unordered_set<std::string> in_store; // ... as a set
    std::vector<File_Stamp> stamps;   // ... as they were when stored
    std::vector<double> times;        // ... and their times, with --times
    std::string bytes;                // ... and the chain of their digests
    std::set<std::string> planes; // every time point's, each channel and z, once known
    Clock::time_point last_added = Clock::now();
    Watch_Totals totals;
    // Told of changes in every folder walked (a folder per position among
    // them), each added once it is found.
    Folder_Watch notices;
    std::set<std::string> watched;
};

// The time points of planes frames each the store holds: those its record
// names, and no more than every level's array holds (a watch killed while
// it grew the store leaves the shapes ahead of the record); 0 for none.
std::size_t held_time_points(const Run_Options &options, std::size_t planes)
{
    Stored_Record stored;
    if (planes == 0 || store_there(options.stack_path.c_str(), stored) != Store_There::store)
        return 0;
    uint64_t held = stored.frames > 0 ? stored.frames / planes : UINT64_MAX;
    for (uint32_t level = 0; level < options.levels; ++level) {
        std::vector<uint64_t> shape = zarr_array_shape(options.stack_path, level);
        held = std::min<uint64_t>(held, shape.empty() ? 0 : shape[0]);
    }
    return std::size_t(held);
}

// Whether a frame is ready to be stored, by the rule of both watches;
// false after saying so where it has been short for --give-up seconds.
bool settled(Watch &watch, const Input_Item &item, Clock::time_point now, bool &given_up)
{
    const Run_Options &options = watch.options;
    Seen &seen = watch.seen[item.input];
    if (seen.since == Clock::time_point() || !same_stamp(seen.stamp, item.stamp)) {
        seen.stamp = item.stamp;
        seen.since = now;
    }
    double still = std::chrono::duration<double>(now - seen.since).count();
    Readiness readiness = item.kind != Item_Kind::convert ? Readiness::report
                          : file_readiness(item.input.c_str(), item.stamp.size, still, options.settle, options.give_up);
    if (readiness != Readiness::ready && readiness != Readiness::wait && still >= options.give_up) {
        std::fprintf(stderr, "%s: %s : not complete after %.0f s; the store ends before its time point\n",
                     options.name, item.input.c_str(), still);
        given_up = true;
    }
    return readiness == Readiness::ready;
}

// The frames found, each with its plane (its channel's key and z; "" in a
// flat series), by time point in order of time.
struct Found_Frame {
    std::size_t item;
    std::string plane;
};
std::map<uint64_t, std::vector<Found_Frame>> time_points(const Run_Options &options,
                                                         const std::vector<Input_Item> &items)
{
    std::vector<std::pair<std::size_t, Plane_Place>> matched;
    for (std::size_t i = 0; i < items.size(); ++i) {
        Plane_Place place;
        if ((items[i].kind != Item_Kind::convert && items[i].kind != Item_Kind::failed) ||
            (options.dimensions_given && !match_item_dimensions(options.dimensions, items[i], place)))
            continue;
        matched.emplace_back(i, place);
    }
    std::vector<std::string> names;
    for (const auto &frame : matched)
        names.push_back(frame.second.channel);
    bool numbers = channels_are_numbers(names);
    std::set<std::string> wanted;
    for (const std::string &name : options.channels)
        wanted.insert(channel_key(name, numbers));
    std::map<uint64_t, std::vector<Found_Frame>> points;
    uint64_t rank = 0;
    for (const auto &frame : matched) {
        const Plane_Place &place = frame.second;
        std::string channel = channel_key(place.channel, numbers);
        if (!wanted.empty() && !wanted.count(channel))
            continue;
        std::string plane = options.dimensions_given ? channel + " " + std::to_string(place.index[int(Axis::z)]) : "";
        points[options.dimensions_given ? place.index[int(Axis::time)] : rank++].push_back({frame.first, plane});
    }
    return points;
}

// Stores the ready frames, ready_points time points, of which the store
// holds the first; false where that failed.
bool add_time_points(Watch &watch, std::vector<Input_Item> &ready, std::size_t ready_points)
{
    const Run_Options &options = watch.options;
    std::vector<std::string> inputs;
    for (const Input_Item &item : ready)
        inputs.push_back(item.input);
    std::vector<Stack_Position> positions;
    Arranged arranged = arrange_stacks(options, ready, positions);
    if (arranged != Arranged::ok) {
        watch.totals.failed = arranged == Arranged::failed;
        watch.totals.usage_error = arranged == Arranged::usage_error;
        return false;
    }
    Stack_Plan round{options.stack_path, positions[0].axes, uint32_t(watch.stored_frames), watch.stamps,
                     watch.times, watch.bytes};
    Stack_Totals stored = run_stack(options, round, positions[0].items);
    watch.totals.interrupted_by = stored.interrupted_by;
    watch.totals.usage_error = stored.usage_error;
    if (!stored.stored) {
        watch.totals.failed = !stored.interrupted_by && !stored.usage_error;
        return false;
    }
    watch.started = true;
    watch.stored_points = ready_points;
    watch.stored_frames = inputs.size();
    watch.in_store.insert(inputs.begin() + std::ptrdiff_t(std::min(watch.stored.size(), inputs.size())), inputs.end());
    watch.stored = std::move(inputs);
    watch.stamps = std::move(stored.stamps);
    watch.times = std::move(stored.times);
    watch.bytes = std::move(stored.frame_bytes);
    watch.last_added = Clock::now();
    return true;
}

// One look at the folders: the time points whose frames are all complete
// are added, in order, behind those in the store. False once the watch is
// to end (a failure, a frame that never came whole, or one that can no
// longer be placed).
bool look(Watch &watch, bool ending, bool &pending)
{
    const Run_Options &options = watch.options;
    std::vector<Input_Item> items;
    const std::unordered_set<std::string> &in_store = watch.in_store;
    std::vector<std::string> folders;
    if (!collect_frames(options, items, &in_store, &folders)) {
        watch.totals.usage_error = true;
        return false;
    }
    for (const std::string &folder : folders)
        if (watch.watched.insert(folder).second)
            watch_folder(watch.notices, folder.c_str());
    std::map<uint64_t, std::vector<Found_Frame>> points = time_points(options, items);
    // Every frame not stored yet is looked at, so that each one's settle
    // time runs from when it was first seen; those stored are done with.
    Clock::time_point now = Clock::now();
    bool given_up = false;
    std::set<std::string> every_plane;
    std::map<uint64_t, bool> all_settled;
    for (const auto &point : points) {
        bool done = true;
        for (const Found_Frame &frame : point.second) {
            every_plane.insert(frame.plane);
            const Input_Item &item = items[frame.item];
            done = (in_store.count(item.input) || settled(watch, item, now, given_up)) && done;
        }
        all_settled[point.first] = done;
    }
    auto complete = [&](const std::pair<const uint64_t, std::vector<Found_Frame>> &point,
                        const std::set<std::string> &planes) {
        std::set<std::string> found;
        for (const Found_Frame &frame : point.second)
            found.insert(frame.plane);
        return all_settled[point.first] && found == planes && point.second.size() == planes.size();
    };
    // Every time point has the planes (channels and z) any frame shows:
    // known once a time point after the first is complete with all of
    // them (a camera that lags a time point behind has written the first's
    // by then), or the watch ends; a flat series' are its one frame.
    if (watch.planes.empty() && !points.empty()) {
        bool known = ending || given_up || !options.dimensions_given;
        for (auto point = std::next(points.begin()); point != points.end() && !known; ++point)
            known = complete(*point, every_plane);
        if (known)
            watch.planes = every_plane;
    }
    // A frame of a plane the store's time points do not have cannot be
    // placed: nothing more can be added.
    for (const auto &point : points) {
        for (const Found_Frame &frame : point.second) {
            if (!watch.planes.empty() && !watch.planes.count(frame.plane)) {
                std::fprintf(stderr,
                             "%s: %s is of a channel or z that the time points of %s do not have: nothing more is "
                             "added\n",
                             options.name, items[frame.item].input.c_str(), options.stack_path.c_str());
                watch.totals.failed = true;
                return false;
            }
        }
    }
    pending = false;
    std::vector<Input_Item> ready;
    std::size_t ready_points = 0;
    // The complete time points in order are added.
    bool in_order = true;
    for (const auto &point : points) {
        bool whole = !watch.planes.empty() && complete(point, watch.planes);
        pending = pending || !whole;
        in_order = in_order && whole;
        if (!in_order)
            continue;
        for (const Found_Frame &frame : point.second)
            ready.push_back(items[frame.item]);
        ++ready_points;
    }
    // A watch started again over its store takes up where it was: the
    // time points the store holds first, which are up to date where they
    // are those frames.
    std::size_t held = watch.started ? 0 : held_time_points(options, watch.planes.size());
    if (held > 0 && held < ready_points) {
        ready.resize(held * watch.planes.size());
        ready_points = held;
    }
    // A frame that comes before those the store holds (named so, in a
    // flat series) would shift every time point behind it: nothing more
    // can be added.
    for (std::size_t i = 0; i < watch.stored.size() && i < ready.size(); ++i) {
        if (ready[i].input != watch.stored[i]) {
            std::fprintf(stderr,
                         "%s: %s is where %s holds %s (a frame came before those it holds, or went): nothing more "
                         "is added\n",
                         options.name, ready[i].input.c_str(), options.stack_path.c_str(), watch.stored[i].c_str());
            watch.totals.failed = true;
            return false;
        }
    }
    // A frame left short ends the watch, once what is complete before it
    // is stored.
    bool added = ready_points <= watch.stored_points || add_time_points(watch, ready, ready_points);
    watch.totals.failed = watch.totals.failed || given_up;
    return added && !given_up;
}

} // namespace

Watch_Totals watch_store(const Run_Options &options)
{
    Watch watch{options, {}, false, 0, 0, {}, {}, {}, {}, {}, {}, Clock::now(), {}, {}, {}};
    open_folder_watch(watch.notices);
    const char *why = "interrupted";
    for (;;) {
        bool pending = false;
        bool idle = options.idle >= 0 && seconds_since(watch.last_added) >= options.idle;
        if (!look(watch, idle, pending)) {
            why = watch.totals.interrupted_by ? "interrupted" : "a failure";
            break;
        }
        if (interrupt_signal() != 0) {
            watch.totals.interrupted_by = interrupt_signal();
            break;
        }
        if (idle) {
            why = "--idle";
            break;
        }
        // A frame waiting to settle is looked at again within the settle
        // time; a change noticed is looked at at once.
        double wait = pending ? std::min(options.poll, std::max(0.05, options.settle / 2)) : options.poll;
        if (options.idle >= 0)
            wait = std::min(wait, std::max(0.05, options.idle - seconds_since(watch.last_added)));
        wait_for_change(watch.notices, wait);
        if (interrupt_signal() != 0) {
            watch.totals.interrupted_by = interrupt_signal();
            break;
        }
    }
    close_folder_watch(watch.notices);
    if (!options.quiet)
        std::fprintf(stderr, "%s: the watch ended (%s): %zu time point%s, %zu frame%s, in %s\n", options.name, why,
                     watch.stored_points, watch.stored_points == 1 ? "" : "s", watch.stored_frames,
                     watch.stored_frames == 1 ? "" : "s", options.stack_path.c_str());
    return watch.totals;
}
