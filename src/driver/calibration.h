// SPDX-License-Identifier: MIT
// A pixel's size as the files carry it: the resolution of a frame's own
// TIFF, and of a stack's pages beside ImageJ's description.
#pragma once

#include "driver/output_settings.h"
#include "tiff/tiff_writer.h"

// A frame's own TIFF: pixels per centimetre, which every reader, ImageJ
// among them, shows as the size; false (no resolution) without a size.
bool frame_resolution(const Output_Settings &settings, Tiff_Resolution &resolution);

// A stack's pages: pixels per µm and no TIFF unit, as ImageJ writes them
// beside the "unit=micron" of its description; one pixel per unit without
// a size (TIFF 6.0 asks every image for a resolution).
Tiff_Resolution stack_resolution(const Output_Settings &settings);
