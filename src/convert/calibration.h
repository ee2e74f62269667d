// SPDX-License-Identifier: MIT
// A pixel's size as the files carry it: a TIFF's resolution.
#pragma once

#include "convert/output_settings.h"
#include "tiff/tiff_writer.h"

// nanometres_per_unit / size pixels per unit, as a RATIONAL, with that
// TIFF unit (1: none, 2: inch, 3: centimetre).
Tiff_Resolution pixels_per_unit(uint64_t nanometres_per_unit, const Length &size, uint16_t unit);

// A frame's own TIFF: pixels per centimetre, which every reader, ImageJ
// among them, shows as the size; false (no resolution) without a size.
bool frame_resolution(const Output_Settings &settings, Tiff_Resolution &resolution);
