// SPDX-License-Identifier: MIT
// The automatic 8-bit window that leaves a share of the samples saturated,
// found exactly from the intensities' histogram.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

constexpr std::size_t histogram_bins = 65536;

// A histogram of every 16-bit value; null when its memory cannot be had.
std::unique_ptr<uint64_t[]> new_histogram();

// Counts count pixels, as they lie in a Kavio file, into histogram.
void add_to_histogram(const unsigned char *pixels, std::size_t count, uint64_t *histogram);

// Adds the counts of more into histogram.
void merge_histogram(uint64_t *histogram, const uint64_t *more);

// As ImageJ's Enhance Contrast counts it: of the N samples counted, N *
// percent / 200 (rounded down) may lie below `from` and as many above `to`;
// from is the lowest value the counts from below pass that at, to the
// highest the counts from above pass it at. Where they meet or cross, the
// whole range. False for a histogram that counted nothing.
bool saturated_window(const uint64_t *histogram, double percent, uint16_t &from, uint16_t &to);

// The same as the ends of an 8-bit window, which stop at 32767: from and to
// set (left as they are where nothing was counted); false after saying so
// where the window passes 32767 (samples outside 14 bits), which no 8-bit
// window could leave so saturated.
bool saturated_window_ends(const uint64_t *histogram, double percent, int16_t &from, int16_t &to);
