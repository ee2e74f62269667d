// SPDX-License-Identifier: MIT
// The values the options of the programs over many files take, each read
// exactly: false for anything else.
#pragma once

#include "convert/output_settings.h"

// A decimal integer from low to high, nothing else (no blank, no '+').
bool parse_number(const char *text, long low, long high, long &value);

// A count from 1 to 100000.
bool parse_count(const char *text, unsigned &value);

// A length from 0.01 nm to 1 m: a decimal number with nm, um, µm or mm
// behind it (µm when none; its µ the micro sign or the Greek mu, which
// manual pages show), kept exactly as nanometres: at most 9 digits, so
// that the fraction and the resolutions made of it stay within 64 bits.
bool parse_length(const char *text, Length &length);

// deflate or deflate:LEVEL, LEVEL huffman or from 1 to 12; or blosc,
// blosc:CNAME, blosc:LEVEL or blosc:CNAME:LEVEL, CNAME zstd or lz4 and
// LEVEL from 1 to 9. Sets settings' compression, and nothing where false.
bool parse_compression(const char *text, Output_Settings &settings);

// HxW, each from 1 to 2^30.
bool parse_chunk(const char *text, uint32_t &height, uint32_t &width);

// A percentage from 0 to below 100.
bool parse_percent(const char *text, double &value);

// A number of seconds: a decimal fraction from 0 up to a year.
bool parse_seconds(const char *text, double &value);

// A size in bytes: a whole number, with k, M, G or T behind it for
// powers of 1024 (4G is 4 GiB), from 1 byte up to 1 EiB.
bool parse_size(const char *text, uint64_t &bytes);

// K/N with 1 <= K <= N.
bool parse_shard(const char *text, unsigned &shard, unsigned &shards);

// A magnification: a decimal number from 0.01 to 1000 with at most 2
// places, as numerator / denominator.
bool parse_magnification(const char *text, uint64_t &numerator, uint64_t &denominator);

// The length divided by numerator / denominator, exactly (reduced); false,
// the length as it was, where that falls outside 0.01 nm to 1 m.
bool divide_length(Length &length, uint64_t numerator, uint64_t denominator);
