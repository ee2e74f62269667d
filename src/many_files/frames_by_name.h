// SPDX-License-Identifier: MIT
// Which files found below a folder are its frames: those named as most of
// its Kavio files are (their extension), that the filters took, whatever
// their first bytes. One that starts as a Kavio file but is named otherwise
// (lab notes beginning "IM") is another file; one named so that is no
// Kavio file is a frame it should have been, which the reader names.
#pragma once

#include "many_files/inputs.h"
#include "many_files/options.h"

#include <string>
#include <vector>

void take_as_frames(std::vector<Input_Item> &items);

// veltra-batch's milder form, since it converts every whole Kavio file
// whatever its name: below a folder, a file named otherwise than most of
// its Kavio files that is no whole Kavio file (lab notes beginning "IM")
// is another file, not a failure.
void leave_out_misnamed(std::vector<Input_Item> &items);

// Why a file that failed as a frame was taken as one: below a folder, the
// line saying so; for a file named, nothing.
std::string why_taken_as_frame(const Run_Options &options, const Input_Item &item);
