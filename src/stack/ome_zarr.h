// SPDX-License-Identifier: MIT
// A stack stored as an OME-Zarr image (NGFF 0.4): its axes as the frames
// have them (t, c, z, then y and x), each plane's place among them, the
// group's attributes (multiscales, omero) and the record that tells a
// store made from the same frames with the same settings.
#pragma once

#include "stack/stack_state.h"

#include <cstdint>
#include <string>
#include <vector>

// What the store's bytes follow from: the settings, the levels, the axes
// and each frame (its path, size and time of change), as a digest.
std::string store_record(const Stack_Run &run);

// The group's .zattrs: multiscales (an axis for each with its type and
// unit, a dataset for each level, each level's scale twice the one above's
// in y and x), omero (with channels' names: each one's label, colour and
// display window, min then max of each channel's in channel_ranges) and
// the record. interval is the time series' step in seconds, or 0.
std::string ome_zarr_attributes(const Stack_Run &run, double interval, const std::string &record);

// What is at path: nothing, a Zarr store (of ours, with the record it was
// made with, else record empty), or something else.
enum class Store_There { nothing, store, other };
Store_There store_there(const char *path, std::string &record);
