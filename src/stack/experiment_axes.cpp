// SPDX-License-Identifier: MIT
#include "stack/experiment_axes.h"

// Converts between a plane's running index and its time, channel and z, and derives plane counts
// and the axes of split files from the same sizes. An absent axis keeps size 1, so the arithmetic
// needs no special cases for it. Both directions must keep the same order, or planes would land in
// the wrong place.
Experiment_Axes flat_axes(uint64_t frames, bool time_series)
{
    Experiment_Axes axes;
    axes.timed = time_series;
    axes.has_z = !time_series;
    (time_series ? axes.times : axes.slices) = uint32_t(frames);
    return axes;
}

Plane_Coordinates plane_coordinates(const Experiment_Axes &axes, uint64_t index)
{
    // With 2 channels and 3 slices, index 9 is time 1, channel 1, z 1; plane_index turns that back
    // as (1 * 3 + 1) * 2 + 1 = 9.
    return {index / planes_per_time_point(axes), index % axes.channels, index / axes.channels % axes.slices};
}

uint64_t plane_index(const Experiment_Axes &axes, const Plane_Coordinates &at)
{
    return (at.time * axes.slices + at.z) * axes.channels + at.channel;
}

uint64_t planes_per_time_point(const Experiment_Axes &axes)
{
    // Widened before multiplying, as a product of two 32-bit sizes could wrap.
    return uint64_t(axes.channels) * axes.slices;
}

uint64_t plane_count(const Experiment_Axes &axes)
{
    return planes_per_time_point(axes) * axes.times;
}

uint64_t split_unit(const Experiment_Axes &axes)
{
    return axes.hyperstack ? planes_per_time_point(axes) : 1;
}

Experiment_Axes part_axes(const Experiment_Axes &axes, uint64_t count)
{
    Experiment_Axes part = axes;
    if (!axes.hyperstack)
        return flat_axes(count, axes.timed);
    // count should be a multiple of split_unit, since the division drops a partial time point.
    part.times = uint32_t(count / planes_per_time_point(axes));
    return part;
}

std::vector<Named_Axis> present_axes(const Experiment_Axes &axes)
{
    std::vector<Named_Axis> present;
    if (axes.timed)
        present.push_back({'t', axes.times});
    if (axes.has_channel)
        present.push_back({'c', axes.channels});
    if (axes.has_z)
        present.push_back({'z', axes.slices});
    return present;
}

std::vector<uint64_t> present_coordinates(const Experiment_Axes &axes, uint64_t index)
{
    Plane_Coordinates at = plane_coordinates(axes, index);
    std::vector<uint64_t> coordinates;
    for (const Named_Axis &axis : present_axes(axes))
        coordinates.push_back(axis.name == 't' ? at.time : axis.name == 'c' ? at.channel : at.z);
    return coordinates;
}
