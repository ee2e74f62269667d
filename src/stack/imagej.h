// SPDX-License-Identifier: MIT
// What makes ImageJ, Fiji and tifffile take a multi-page TIFF as one stack:
// ImageJ's own description on the first page, and its slice labels in the
// metadata block it reads them from.
#pragma once

#include "tiff/tiff_stack.h"

#include <cstdint>
#include <string>
#include <vector>

// "ImageJ=1.11a", the number of images, the stack's axis (slices for a
// focus series, frames for a time series), and the display range, as
// ImageJ writes them.
std::string imagej_description(uint32_t images, bool time_series, int32_t min, int32_t max);

// A slice's label: the frame's file name (a newline in it written as the
// two characters "\n"), and its comment on the lines after it where it has
// one.
std::string slice_label(const std::string &file_name, const unsigned char *comment, std::size_t comment_length);

// The tags of a stack: the description, and the labels as ImageJ keeps
// them ("IJIJ", "labl" and their number, then each label in UTF-16; bytes
// that are not UTF-8 are taken as Latin-1).
Stack_Tags imagej_tags(const std::string &description, const std::vector<std::string> &labels);
