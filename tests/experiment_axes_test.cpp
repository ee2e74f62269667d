// SPDX-License-Identifier: MIT
// An experiment's axes, called in-process: each plane's place and back, the
// axes a store and an ImageJ description name, and a split file's axes,
// over one table of shapes.
#include "stack/experiment_axes.h"
#include "stack/imagej.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Runs each row of one shape table through three checks, so that a new shape is covered by adding
// a row. The first turns plane numbers into places and back, the second compares the axis list and
// the ImageJ text, and the third cuts the planes down to what a split file holds. The checks share
// only the constant table: each reads its row with GetParam and works out the rest from the row's
// axes.
struct Shape_Case {
    const char *name;
    Experiment_Axes axes;
    const char *present;       // the store's axes, outermost first
    uint64_t unit;             // the planes of a split file come in
    Plane_Coordinates of_five; // plane 5's place
    const char *imagej;        // the description's axes of the whole
};

// An axis that is not there is passed with size 1, so that the three sizes still multiply to the
// number of planes.
Experiment_Axes hyperstack(bool t, bool c, bool z, uint32_t times, uint32_t channels, uint32_t slices)
{
    Experiment_Axes axes;
    axes.hyperstack = true;
    axes.timed = t;
    axes.has_channel = c;
    axes.has_z = z;
    axes.times = times;
    axes.channels = channels;
    axes.slices = slices;
    return axes;
}

// Channel runs fastest, then z, then time. TimeChannelZ has 3 * 2 * 4 = 24 planes: plane 5 is
// channel 5 % 2 = 1, z 5 / 2 = 2 and time 5 / 8 = 0. Its split unit is one time point, 2 * 4 = 8
// planes; a flat row's unit is 1.
const Shape_Case shape_cases[] = {
    {"FlatFocus", flat_axes(7, false), "z7", 1, {0, 0, 5}, "slices=7\n"},
    {"FlatTime", flat_axes(7, true), "t7", 1, {5, 0, 0}, "frames=7\n"},
    {"TimeChannelZ", hyperstack(true, true, true, 3, 2, 4), "t3c2z4", 8, {0, 1, 2},
     "channels=2\nslices=4\nframes=3\nhyperstack=true\nmode=composite\n"},
    {"TimeChannel", hyperstack(true, true, false, 4, 3, 1), "t4c3", 3, {1, 2, 0},
     "channels=3\nframes=4\nhyperstack=true\nmode=composite\n"},
    {"ChannelZ", hyperstack(false, true, true, 1, 2, 3), "c2z3", 6, {0, 1, 2},
     "channels=2\nslices=3\nhyperstack=true\nmode=composite\n"},
    {"TimeZ", hyperstack(true, false, true, 2, 1, 3), "t2z3", 3, {1, 0, 2}, "slices=3\nframes=2\nhyperstack=true\n"},
    {"EightChannels", hyperstack(false, true, false, 1, 8, 1), "c8", 8, {0, 5, 0},
     "channels=8\nhyperstack=true\nmode=grayscale\n"},
};

class Shapes : public testing::TestWithParam<Shape_Case> {
};

TEST_P(Shapes, EachPlaneHasOnePlaceChannelFastest)
{
    const Shape_Case &shape = GetParam();
    const Experiment_Axes &axes = shape.axes;
    uint64_t planes = plane_count(axes);
    // A row needs at least six planes, because plane 5 is looked up next; ChannelZ and TimeZ have
    // exactly six.
    ASSERT_GT(planes, 5u);
    Plane_Coordinates five = plane_coordinates(axes, 5);
    EXPECT_EQ(five.time, shape.of_five.time);
    EXPECT_EQ(five.channel, shape.of_five.channel);
    EXPECT_EQ(five.z, shape.of_five.z);
    for (uint64_t k = 0; k < planes; ++k) {
        Plane_Coordinates at = plane_coordinates(axes, k);
        EXPECT_LT(at.time, axes.times);
        EXPECT_LT(at.channel, axes.channels);
        EXPECT_LT(at.z, axes.slices);
        // Getting k back for each plane also proves that no two planes share a place.
        EXPECT_EQ(plane_index(axes, at), k);
        // The store's coordinates name the same place.
        std::vector<uint64_t> stored = present_coordinates(axes, k);
        std::vector<Named_Axis> present = present_axes(axes);
        // The loop below indexes stored by the length of present, so a mismatch has to end the
        // test here.
        ASSERT_EQ(stored.size(), present.size());
        for (std::size_t a = 0; a < present.size(); ++a) {
            uint64_t expected = present[a].name == 't' ? at.time : present[a].name == 'c' ? at.channel : at.z;
            EXPECT_EQ(stored[a], expected) << present[a].name << " of plane " << k;
        }
    }
}

TEST_P(Shapes, WhatTheStoreAndImageJAreTold)
{
    const Shape_Case &shape = GetParam();
    std::string present;
    uint64_t product = 1;
    for (const Named_Axis &axis : present_axes(shape.axes)) {
        present += axis.name + std::to_string(axis.size);
        product *= axis.size;
    }
    EXPECT_EQ(present, shape.present);
    EXPECT_EQ(product, plane_count(shape.axes)) << "an axis not there has one plane";
    uint64_t planes = plane_count(shape.axes);
    std::string description = imagej_description(uint32_t(planes), 0, 1, Output_Settings{}, shape.axes);
    EXPECT_EQ(description, "ImageJ=1.11a\nimages=" + std::to_string(planes) + "\n" + shape.imagej +
                               "loop=false\nmin=0.0\nmax=1.0\n");
}

TEST_P(Shapes, ASplitFileHoldsWholeUnits)
{
    const Shape_Case &shape = GetParam();
    EXPECT_EQ(split_unit(shape.axes), shape.unit);
    // Two units where they fit, else one: TimeChannelZ takes 16 of its 24 planes, while ChannelZ
    // has 6, fewer than 12, and takes them all.
    uint64_t count = 2 * shape.unit <= plane_count(shape.axes) ? 2 * shape.unit : shape.unit;
    Experiment_Axes part = part_axes(shape.axes, count);
    EXPECT_EQ(plane_count(part), count);
    EXPECT_EQ(part.hyperstack, shape.axes.hyperstack);
    EXPECT_EQ(part.channels, shape.axes.channels);
    // A flat focus series is cut along z itself, two of the seven slices of FlatFocus, so its
    // slice count has to differ from the whole's.
    if (shape.axes.hyperstack) {
        EXPECT_EQ(part.slices, shape.axes.slices);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Shapes, testing::ValuesIn(shape_cases),
                         [](const testing::TestParamInfo<Shape_Case> &shape) { return shape.param.name; });

} // namespace
