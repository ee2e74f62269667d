// SPDX-License-Identifier: MIT
// A stack stored as an OME-TIFF: the OME-XML (of the 2016-06 schema) its
// first page's description carries, an Image for each position, each plane
// mapped to its page.
#pragma once

#include "stack/stack_state.h"

#include <string>

// The XML of file (0: the first, or the only) of run.parts, its UUID
// named from the frames (their paths, sizes and times of change), the
// settings, the stack's name, how it is split and the file's number, so
// that the same frames give the same bytes and a file of any other set
// another UUID; interval is the time series' step in seconds, or 0. A stack
// split in several files is one OME-TIFF set: each file's XML describes
// all of it, each image's planes by the UUID and name of the file they are
// in.
std::string ome_xml(const Stack_Run &run, double interval, std::size_t file);

// The settings that decide a stack's bytes, as its names and records know
// them: the depth, the window, --saturate, the calibration, the interval,
// the compression, the levels, --times.
std::string settings_identity(const Stack_Run &run);

// The frames as the stack's names and records know them: a line for each,
// its path from the root (the same however it was spelled), size and time
// of change (or of modification); or, as records made before named them,
// the path as given.
enum class Frame_Time { changed, modified };
std::string frame_identities(const Stack_Run &run, bool from_root = true, Frame_Time time = Frame_Time::changed);
