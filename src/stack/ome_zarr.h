// SPDX-License-Identifier: MIT
// A stack stored as an OME-Zarr image (NGFF 0.4): its axes as the frames
// have them (t, c, z, then y and x), each plane's place among them, the
// group's attributes (multiscales, omero) and the record that tells a
// store made from the same frames with the same settings.
#pragma once

#include "stack/ome.h"
#include "stack/stack_state.h"

#include <cstdint>
#include <string>
#include <vector>

// The store's chunks as the settings ask them: their codec, and their
// tiles for planes of width x height (none where a tile is the plane).
Chunk_Compression store_compression(const Output_Settings &settings);
Chunk_Tiles store_tiles(const Output_Settings &settings, int32_t width, int32_t height);

// How much of the first of these outer axes (time, where there is time)
// a shard holds in a store of NGFF 0.5, all of the others with it: as much
// as --shard-planes (or default_shard_planes) planes take, at least one.
uint32_t shard_span(const Output_Settings &settings, const std::vector<uint64_t> &outer);

// What the store's bytes follow from: the settings, the chunks, the
// levels, the axes and each frame (its path, size and time of change, or
// of modification), as a digest.
std::string store_record(const Stack_Run &run, bool from_root = true, Frame_Time time = Frame_Time::changed);

// The group's .zattrs: multiscales (an axis for each with its type and
// unit, a dataset for each level, each level's scale twice the one above's
// in y and x), omero (with channels' names: each one's label, colour and
// display window, min then max of each channel's in channel_ranges) and
// the record. interval is the time series' step in seconds, or 0.
std::string ome_zarr_attributes(const Stack_Run &run, double interval, const std::string &record);

// What is at path: nothing, a Zarr store, or something else; of a store of
// ours, the records it was made with (by the frames' change times, by
// their modification times, and the chain of their bytes' digests) and how
// many frames they name (else empty, and 0).
enum class Store_There { nothing, store, other };
struct Stored_Record {
    std::string record, modified, bytes;
    uint64_t frames = 0;
};
Store_There store_there(const char *path, Stored_Record &stored);

// Whether every level's array at path has the shape the run's frames give
// it.
bool store_shapes_agree(const Stack_Run &run, const char *path);
