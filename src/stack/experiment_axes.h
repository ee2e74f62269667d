// SPDX-License-Identifier: MIT
// An experiment's axes as a stack holds them: which of time, channel and z
// it has, the size of each, the channels' and positions' names, and each
// plane's place among them. Planes are in ImageJ's order, channel fastest,
// then z, then time. A flat stack (no --dimensions) has one axis: its
// frames are z planes, or times with -t.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Experiment_Axes {
    bool hyperstack = false; // arranged by --dimensions
    bool timed = false, has_channel = false, has_z = false;
    uint32_t times = 1, channels = 1, slices = 1; // an axis not there has one
    std::vector<std::string> channel_names;      // in order, where {c} gave them
    std::vector<uint32_t> channel_colours;       // ... and each one's colour, 0xRRGGBB
    std::vector<std::string> position_names;     // an OME-TIFF's positions, each one's digits, in order
};

// The axes of frames frames, not arranged by --dimensions.
Experiment_Axes flat_axes(uint64_t frames, bool time_series);

// A plane's place: its time point, channel and z.
struct Plane_Coordinates {
    uint64_t time = 0, channel = 0, z = 0;
};
Plane_Coordinates plane_coordinates(const Experiment_Axes &axes, uint64_t index);
uint64_t plane_index(const Experiment_Axes &axes, const Plane_Coordinates &at);

// The planes of a time point, and of the whole (one position's).
uint64_t planes_per_time_point(const Experiment_Axes &axes);
uint64_t plane_count(const Experiment_Axes &axes);

// The planes a file of a split stack holds a whole number of: a
// hyperstack's time points (so that each file opens alone as one), a flat
// stack's single planes.
uint64_t split_unit(const Experiment_Axes &axes);
// The axes of such a file of count planes.
Experiment_Axes part_axes(const Experiment_Axes &axes, uint64_t count);

// The axes there, outermost first ('t', 'c', 'z'), with their sizes: a
// store's axes before y and x.
struct Named_Axis {
    char name;
    uint64_t size;
};
std::vector<Named_Axis> present_axes(const Experiment_Axes &axes);
// A plane's coordinates on those axes.
std::vector<uint64_t> present_coordinates(const Experiment_Axes &axes, uint64_t index);
