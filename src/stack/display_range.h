// SPDX-License-Identifier: MIT
// What a stack's readers are told of its frames beside their samples: the
// display range ImageJ (and a store's omero) shows each channel with, and
// a time series' interval.
#pragma once

#include "stack/stack_state.h"

#include <cstddef>
#include <cstdint>

// The range of the frames of one channel of channels (frame k's is k %
// channels).
Intensity_Range stack_range(const Stack_Run &run, std::size_t channel = 0, std::size_t channels = 1);

// ImageJ's display range of one channel of channels: at 16 bits, as its
// Enhance Contrast would set it over their frames (a hot spot would leave
// the rest dark), at 8 bits the range of the samples stored.
void channel_display_range(const Stack_Run &run, std::size_t channel, std::size_t channels, int32_t &min,
                           int32_t &max);

// The stack's display range (every file's, where it is split), every
// channel's within it; a composite's channels' own ranges kept for ImageJ.
void display_range(Stack_Run &run, int32_t &min, int32_t &max);

// A time series' seconds between time points: --interval's, else the
// median step of its times; 0 where unknown or no time series.
double series_interval(const Stack_Run &run);
