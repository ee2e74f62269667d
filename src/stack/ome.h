// SPDX-License-Identifier: MIT
// A stack stored as an OME-TIFF: the OME-XML (of the 2016-06 schema) its
// first page's description carries, an Image for each position, each plane
// mapped to its page.
#pragma once

#include "stack/stack_state.h"

#include <string>

// The XML, its UUID named from the frames (their paths, sizes and times of
// change) and the stack's name, so that the same frames give the same
// bytes; interval is the time series' step in seconds, or 0.
std::string ome_xml(const Stack_Run &run, double interval);
