// SPDX-License-Identifier: MIT
#include "stack/stack_grid.h"

#include "many_files/paths.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <tuple>

namespace {

// A frame that matched the pattern. item is its index in the list of inputs, so that list must not
// be reordered while these are in use.
struct Planned {
    std::size_t item;
    Plane_Place place;
    std::size_t channel = 0; // its place in the channels' order
};

// The channels in order: as --channels lists them, else by number where all
// are digits, else in natural order; false where --channels names one no
// frame has, or one twice.
bool order_channels(const Run_Options &options, std::vector<Planned> &planes, std::vector<std::string> &order)
{
    std::vector<std::string> names;
    for (const Planned &plane : planes)
        names.push_back(plane.place.channel);
    // Decided once over all the frames' channels, then used for every key, so that names from
    // frames and names from --channels are compared in the same form.
    bool numbers = channels_are_numbers(names);
    auto key = [&](const Plane_Place &place) { return channel_key(place.channel, numbers); };
    std::set<std::string> found;
    for (const std::string &name : names)
        found.insert(channel_key(name, numbers));
    if (!options.channels.empty()) {
        for (const std::string &name : options.channels) {
            std::string listed = channel_key(name, numbers);
            if (std::find(order.begin(), order.end(), listed) != order.end()) {
                std::fprintf(stderr, "%s: --channels names %s twice\n", options.name, name.c_str());
                return false;
            }
            // Checked against the frames' own channels, so a misspelled name ends the run instead
            // of making an empty channel.
            if (!found.count(listed)) {
                std::fprintf(stderr, "%s: --channels names %s, which no frame has\n", options.name, name.c_str());
                return false;
            }
            order.push_back(listed);
        }
    } else {
        // Numbers of any length by value, names in natural order.
        order.assign(found.begin(), found.end());
        // The set has them in plain text order, where "10" comes before "2"; natural order puts 2
        // first.
        std::sort(order.begin(), order.end(), natural_less);
    }
    std::map<std::string, std::size_t> at;
    for (std::size_t i = 0; i < order.size(); ++i)
        at[order[i]] = i;
    for (Planned &plane : planes) {
        auto place = at.find(key(plane.place));
        // An index one past the last marks a channel that --channels leaves out. arrange_frames()
        // knows such frames by it and drops them.
        plane.channel = place == at.end() ? order.size() : place->second;
    }
    return true;
}

std::string place_text(const Run_Options &options, uint64_t p, uint64_t t, const std::string &c, uint64_t z)
{
    // Names only the axes the pattern has, so a message for a pattern of time and z reads "time 3,
    // z 2".
    const bool *has = options.dimensions.has;
    std::string text;
    auto add = [&](const char *name, const std::string &value) {
        text += (text.empty() ? "" : ", ") + std::string(name) + " " + value;
    };
    if (has[int(Axis::position)])
        add("position", std::to_string(p));
    if (has[int(Axis::time)])
        add("time", std::to_string(t));
    if (has[int(Axis::channel)])
        add("channel", c);
    if (has[int(Axis::z)])
        add("z", std::to_string(z));
    return text;
}

} // namespace

// Puts each frame into a grid by position, time, channel and z, then walks every combination in
// plane order and takes the frame found there. Two frames for one place, or a place without a
// frame, fail the whole arrangement. A wrong name in --channels or --colors is a usage error
// instead, found before the grid is built.
Arranged arrange_frames(const Run_Options &options, std::vector<Input_Item> &items,
                        std::vector<Stack_Position> &positions)
{
    std::vector<Planned> planes;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].kind != Item_Kind::convert)
            continue;
        Planned plane{i, {}, 0};
        if (match_item_dimensions(options.dimensions, items[i], plane.place)) {
            planes.push_back(plane);
        } else {
            // A file the pattern does not match stays in the list as something else, with its
            // reason, and is handed on at the end to be reported.
            items[i].kind = Item_Kind::other;
            items[i].reason = not_named_as_asked;
        }
    }
    std::vector<std::string> channels;
    if (options.dimensions.has[int(Axis::channel)] && !order_channels(options, planes, channels))
        return Arranged::usage_error;
    for (const std::string &name : unknown_colour_channels(channels, options.colours)) {
        std::fprintf(stderr, "%s: --colors names %s, which no frame has\n", options.name, name.c_str());
        return Arranged::usage_error;
    }
    // Without a channel axis there is one channel without a name. Every frame's channel index is
    // then 0, which passes the test below, and the count of channels is 1 rather than 0.
    if (channels.empty())
        channels.push_back("");
    // Frames of a channel --channels leaves out are other files.
    std::vector<Planned> kept;
    for (const Planned &plane : planes) {
        if (plane.channel < channels.size()) {
            kept.push_back(plane);
        } else {
            items[plane.item].kind = Item_Kind::other;
            items[plane.item].reason = "of a channel --channels does not name";
        }
    }
    // Sets, so the values come out sorted and once each. Their rank is the place on the axis, not
    // the value: times 0, 5 and 10 become places 0, 1 and 2, and steps in the numbering leave no
    // holes.
    std::set<uint64_t> position_set, times, zs;
    std::map<std::tuple<uint64_t, uint64_t, std::size_t, uint64_t>, std::size_t> grid;
    std::map<uint64_t, std::string> position_texts;
    for (const Planned &plane : kept) {
        const uint64_t *index = plane.place.index;
        uint64_t p = index[int(Axis::position)], t = index[int(Axis::time)], z = index[int(Axis::z)];
        position_set.insert(p);
        times.insert(t);
        zs.insert(z);
        // Its name: the folder's, where one gives it, else the digits.
        position_texts.emplace(p, plane.place.position_folder.empty() ? plane.place.position_text
                                                                      : plane.place.position_folder);
        // A place already taken is left as it was, and taken.first then points to the earlier
        // frame, which the message names along with this one.
        auto taken = grid.emplace(std::make_tuple(p, t, plane.channel, z), plane.item);
        if (!taken.second) {
            const std::string &first = items[taken.first->second].input, &second = items[plane.item].input;
            std::fprintf(stderr, "%s: %s and %s are both the frame of %s; nothing stored\n", options.name,
                         first.c_str(), second.c_str(), place_text(options, p, t, channels[plane.channel], z).c_str());
            // The same names in folders of their own: a position each, often.
            if (!options.dimensions.by_path && parent_of(first) != parent_of(second))
                std::fprintf(stderr,
                             "%s: they are in other folders: a --dimensions pattern with a '/' is matched against "
                             "the path below the folder named, and a field may come from a folder's name "
                             "('Pos{p}/img_t{t}.kav')\n",
                             options.name);
            return Arranged::failed;
        }
    }
    positions.clear();
    const std::vector<uint64_t> time_list(times.begin(), times.end()), z_list(zs.begin(), zs.end());
    for (uint64_t p : position_set) {
        Stack_Position position;
        position.stack_path = options.stack_path;
        std::size_t mark = position.stack_path.find("{p}");
        // The position's own text goes into the path, not its number, so leading zeros are kept:
        // "{p}" becomes "007" where the frames' names say so.
        if (mark != std::string::npos)
            position.stack_path.replace(mark, 3, position_texts[p]);
        Experiment_Axes &axes = position.axes;
        axes.hyperstack = true;
        axes.timed = options.dimensions.has[int(Axis::time)];
        axes.has_channel = options.dimensions.has[int(Axis::channel)];
        axes.has_z = options.dimensions.has[int(Axis::z)];
        // The counts are those of all positions together. Every position thus has the same shape,
        // and one that lacks a time the others have fails below.
        axes.times = uint32_t(times.size());
        axes.channels = uint32_t(channels.size());
        axes.slices = uint32_t(zs.size());
        if (axes.has_channel) {
            axes.channel_names = channels;
            axes.channel_colours = channel_colours(channels, options.colours);
        }
        for (uint64_t k = 0; k < plane_count(axes); ++k) {
            Plane_Coordinates at = plane_coordinates(axes, k);
            // From the place on the axis back to the number in the file names, which is what the
            // grid is keyed by. With times 0, 5 and 10, place 1 looks for time 5.
            uint64_t t = time_list[at.time], z = z_list[at.z];
            auto plane = grid.find(std::make_tuple(p, t, std::size_t(at.channel), z));
            if (plane == grid.end()) {
                std::fprintf(stderr, "%s: no frame is the one of %s; nothing stored\n", options.name,
                             place_text(options, p, t, channels[at.channel], z).c_str());
                return Arranged::failed;
            }
            // Copied, not moved: the dry run below still reads the paths from items through the
            // grid. The order of these copies is the order of the planes.
            position.items.push_back(items[plane->second]);
            position.items.back().output = position.stack_path;
        }
        positions.push_back(std::move(position));
    }
    if (options.dry_run && !positions.empty()) {
        const Experiment_Axes &shape = positions[0].axes;
        std::string names;
        for (const std::string &name : channels)
            names += (names.empty() ? "" : ", ") + name;
        std::printf("dimensions: %zu position%s, %u time%s, %u channel%s%s, %u z: %zu frames each\n",
                    positions.size(), positions.size() == 1 ? "" : "s", shape.times, shape.times == 1 ? "" : "s",
                    shape.channels, shape.channels == 1 ? "" : "s",
                    options.dimensions.has[int(Axis::channel)] ? (" (" + names + ")").c_str() : "", shape.slices,
                    positions[0].items.size());
        // Each axis from its first frame to its last, the others at their first.
        uint64_t p0 = *position_set.begin(), t0 = *times.begin(), z0 = *zs.begin();
        // at() finds each of these places, since the loop above has returned already if any
        // combination had no frame. Channels are given by index, the other axes by their numbers.
        const char *first = items[grid.at(std::make_tuple(p0, t0, std::size_t(0), z0))].input.c_str();
        // One corner of the grid for each axis: that axis at its last value, the rest at their
        // first. With times 0 to 10 and z 0 to 4, the time line ends at time 10, z 0, and the z
        // line at time 0, z 4.
        const std::pair<Axis, std::tuple<uint64_t, uint64_t, std::size_t, uint64_t>> ends[] = {
            {Axis::position, {*position_set.rbegin(), t0, 0, z0}},
            {Axis::time, {p0, *times.rbegin(), 0, z0}},
            {Axis::channel, {p0, t0, channels.size() - 1, z0}},
            {Axis::z, {p0, t0, 0, *zs.rbegin()}}};
        for (const auto &end : ends) {
            if (options.dimensions.has[int(end.first)])
                std::printf("  %s: from %s to %s\n", axis_name(end.first), first,
                            items[grid.at(end.second)].input.c_str());
        }
    }
    // An OME-TIFF (whose OUTPUT has no {p}) holds every position, one after
    // the other.
    if (makes_ome_tiff(options) && !positions.empty()) {
        // The positions were made in rising order and position_texts is sorted by the same number,
        // so the names added below line up with the runs of planes appended here. The axes remain
        // those of one position; the list of names tells how many there are.
        for (std::size_t i = 1; i < positions.size(); ++i)
            positions[0].items.insert(positions[0].items.end(), positions[i].items.begin(), positions[i].items.end());
        positions.resize(1);
        for (const auto &text : position_texts)
            positions[0].axes.position_names.push_back(text.second);
    }
    // What is not a frame is reported once, with the first position.
    if (positions.empty())
        positions.push_back(Stack_Position{options.stack_path, flat_axes(0, false), {}});
    // Added after the frames, so that the frames' indices from 0 stay their plane numbers.
    for (const Input_Item &item : items) {
        if (item.kind != Item_Kind::convert)
            positions[0].items.push_back(item);
    }
    return Arranged::ok;
}

Arranged arrange_stacks(const Run_Options &options, std::vector<Input_Item> &items,
                        std::vector<Stack_Position> &positions)
{
    // Without --dimensions nothing is matched or checked for holes: the frames make one flat stack
    // in the order they came.
    if (options.dimensions_given) {
        Arranged arranged = arrange_frames(options, items, positions);
        // The positions hold copies by now, so the list is emptied. Swapping with a new vector
        // gives its memory back, which clear() need not do. This happens on an error too, so the
        // caller must not read items afterwards.
        std::vector<Input_Item>().swap(items);
        return arranged;
    }
    // Files that are not frames are left out of the count, so the axes have the frames' number,
    // though the list moved below holds both.
    auto frames = std::count_if(items.begin(), items.end(),
                                [](const Input_Item &item) { return item.kind == Item_Kind::convert; });
    positions.assign(1, Stack_Position{options.stack_path, flat_axes(uint64_t(frames), options.time_series), {}});
    positions[0].items = std::move(items);
    return Arranged::ok;
}
