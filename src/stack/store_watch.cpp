// SPDX-License-Identifier: MIT
#include "stack/store_watch.h"

#include "kavio/kavio_reader.h"
#include "many_files/paths.h"
#include "many_files/progress.h"
#include "platform/folder.h"
#include "platform/folder_watch.h"
#include "platform/input_file.h"
#include "platform/process.h"
#include "stack/stack_frames.h"
#include "stack/stack_grid.h"
#include "stack/stack_run.h"
#include "zarr/zarr_store.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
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
    std::set<std::string> planes; // the first time point's planes, each channel and z: every time point's
    Clock::time_point last_added = Clock::now();
    Watch_Totals totals;
};

// Whether the file is a whole Kavio file now, as its header says.
bool whole_now(const std::string &path)
{
    Input_File file;
    if (!open_input_file(path.c_str(), file))
        return false;
    Kavio_Header header{};
    bool whole = read_kavio_header(file, file.stamp.size, header) == Kavio_Start::whole;
    close_input_file(file);
    return whole;
}

// The time points the store at path holds (its arrays' first axis), or 0.
std::size_t held_time_points(const std::string &path)
{
    std::vector<uint64_t> shape = zarr_array_shape(path, 0);
    return shape.empty() ? 0 : std::size_t(shape[0]);
}

// A frame's plane within its time point: its channel and z as the pattern
// finds them (c1 and c01 one channel), or "" in a flat series.
std::string plane_of(const Run_Options &options, const Plane_Place &place)
{
    if (!options.dimensions_given)
        return "";
    const std::string &c = place.channel;
    bool digits = !c.empty() && c.find_first_not_of("0123456789") == std::string::npos;
    return (digits ? std::to_string(place.index[int(Axis::channel)]) : c) + " " +
           std::to_string(place.index[int(Axis::z)]);
}

// Whether a frame has been whole and unchanged for --settle seconds; false
// after saying so where it has been short for --give-up seconds.
bool settled(Watch &watch, const Input_Item &item, Clock::time_point now, bool &given_up)
{
    Seen &seen = watch.seen[item.input];
    if (seen.since == Clock::time_point() || !same_stamp(seen.stamp, item.stamp)) {
        seen.stamp = item.stamp;
        seen.since = now;
    }
    double still = std::chrono::duration<double>(now - seen.since).count();
    bool whole = item.kind == Item_Kind::convert && whole_now(item.input);
    if (!whole && still >= watch.options.give_up) {
        std::fprintf(stderr, "%s: %s : not complete after %.0f s; the store ends before its time point\n",
                     watch.options.name, item.input.c_str(), still);
        given_up = true;
    }
    return whole && still >= watch.options.settle;
}

// One look at the folders: the time points whose frames are all complete
// are added, in order, behind those in the store. False once the watch is
// to end (a failure, or a frame that never came whole).
bool look(Watch &watch, bool ending, bool &pending)
{
    const Run_Options &options = watch.options;
    std::vector<Input_Item> items;
    if (!collect_frames(options, items)) {
        watch.totals.usage_error = true;
        return false;
    }
    // Each time point's frames, in order of time.
    std::map<uint64_t, std::vector<std::size_t>> points;
    std::vector<std::string> plane(items.size());
    uint64_t rank = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].kind != Item_Kind::convert && items[i].kind != Item_Kind::failed)
            continue;
        Plane_Place place;
        if (options.dimensions_given && !match_dimensions(options.dimensions, base_name(items[i].input), place))
            continue;
        if (!options.channels.empty() &&
            std::find(options.channels.begin(), options.channels.end(), place.channel) == options.channels.end())
            continue;
        plane[i] = plane_of(options, place);
        points[options.dimensions_given ? place.index[int(Axis::time)] : rank++].push_back(i);
    }
    pending = false;
    // The first time point's planes are every one's; known once a frame
    // of the next has come, or the watch ends.
    if (watch.planes.empty() && !points.empty() && (points.size() > 1 || ending)) {
        for (std::size_t i : points.begin()->second)
            watch.planes.insert(plane[i]);
    }
    std::vector<Input_Item> ready;
    std::size_t ready_points = 0;
    Clock::time_point now = Clock::now();
    bool given_up = false;
    // Every frame is looked at, so that each one's settle time runs from
    // when it was first seen; the complete time points in order are added.
    bool in_order = true;
    for (const auto &point : points) {
        std::set<std::string> found;
        bool complete = !watch.planes.empty();
        for (std::size_t i : point.second) {
            found.insert(plane[i]);
            complete = settled(watch, items[i], now, given_up) && complete;
        }
        complete = complete && found == watch.planes && point.second.size() == watch.planes.size();
        pending = pending || !complete;
        in_order = in_order && complete;
        if (!in_order)
            continue;
        for (std::size_t i : point.second)
            ready.push_back(items[i]);
        ++ready_points;
    }
    if (given_up) {
        watch.totals.failed = true;
        return false;
    }
    // A watch started again over its store takes up where it was: the
    // time points the store holds first, which are up to date where they
    // are those frames.
    std::size_t held = watch.started ? 0 : held_time_points(options.stack_path);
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
    if (ready_points <= watch.stored_points)
        return true;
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
    Stack_Plan round{options.stack_path, positions[0].axes, uint32_t(watch.stored_frames)};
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
    watch.stored = std::move(inputs);
    watch.last_added = Clock::now();
    return true;
}

} // namespace

Watch_Totals watch_store(const Run_Options &options)
{
    Watch watch{options, {}, false, 0, 0, {}, {}, Clock::now(), {}};
    Folder_Watch notices;
    open_folder_watch(notices);
    for (const std::string &input : options.inputs) {
        if (is_folder(input.c_str()))
            watch_folder(notices, input.c_str());
    }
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
        wait_for_change(notices, wait);
        if (interrupt_signal() != 0) {
            watch.totals.interrupted_by = interrupt_signal();
            break;
        }
    }
    close_folder_watch(notices);
    if (!options.quiet)
        std::fprintf(stderr, "%s: the watch ended (%s): %zu time point%s, %zu frame%s, in %s\n", options.name, why,
                     watch.stored_points, watch.stored_points == 1 ? "" : "s", watch.stored_frames,
                     watch.stored_frames == 1 ? "" : "s", options.stack_path.c_str());
    return watch.totals;
}
