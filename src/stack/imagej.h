// SPDX-License-Identifier: MIT
// What makes ImageJ, Fiji and tifffile take a multi-page TIFF as one stack:
// ImageJ's own description on the first page, and its slice labels in the
// metadata block it reads them from.
#pragma once

#include "convert/output_settings.h"
#include "platform/output_file.h"
#include "stack/experiment_axes.h"
#include "tiff/tiff_stack.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A stack's pages' resolution: pixels per µm and no TIFF unit, as ImageJ
// writes them beside the "unit=micron" of its description; one pixel per
// unit without a size (TIFF 6.0 asks every image for a resolution).
Tiff_Resolution stack_resolution(const Output_Settings &settings);

// "ImageJ=1.11a", the number of images, the stack's axis (slices for a
// focus series, frames for a time series) or a hyperstack's shape, and the
// display range, as ImageJ writes them.
std::string imagej_description(uint32_t images, int32_t min, int32_t max, const Output_Settings &settings,
                               const Experiment_Axes &axes);

// The slice labels of a stack, kept as compact as their own bytes: each
// frame's file name and comment as read, back to back in blocks of about a
// MiB (which, unlike one text, grow without a copy of all); past a few MiB,
// the full blocks are in a scratch file beside the stack. A label is the
// name (a newline in it shown as the two characters "\n"), then a newline
// and the comment where there is one; ImageJ's block of them, in UTF-16, is
// made as it is written.
struct Slice_Labels {
    struct Label {
        uint32_t block = 0, at = 0;
        uint32_t name_size = 0, comment_size = 0;
        uint32_t units = 0; // its UTF-16 units
    };
    std::vector<std::string> blocks; // one in the scratch file is empty
    std::vector<uint64_t> spilled_at; // each block's place in the scratch file, once there
    std::vector<Label> labels;
    std::string beside; // the stack's path, beside which the scratch file goes
    Scratch_File scratch;
    bool scratch_failed = false; // then all is held
    uint64_t held = 0;
};

void add_slice_label(Slice_Labels &labels, const std::string &file_name, const unsigned char *comment,
                     std::size_t comment_length);

// A label's bytes (its name, then its comment), where they are held or read
// back into held; null where they cannot be read back.
const unsigned char *label_text(const Slice_Labels &labels, std::size_t index, std::string &held);

// A frame's comment, as read; false where it cannot be read back.
bool slice_comment(const Slice_Labels &labels, std::size_t index, std::string &comment);

// Gives back what the labels hold, their scratch file too.
void release_slice_labels(Slice_Labels &labels);

// ImageJ's metadata block of the labels as it is written: "IJIJ", with
// Info "info" and 1, "labl" and their number, then Info's text (every
// label, each followed by a blank line), then each label in UTF-16 (a name
// or a comment whose bytes are not UTF-8 taken as Latin-1, each apart).
struct Label_Block {
    const Slice_Labels *labels = nullptr;
    const std::vector<double> *times = nullptr; // each plane's, in seconds from the first, for Info
    const std::vector<std::string> *channels = nullptr; // the channels' names (plane k's is k % their count), for Info
    const std::vector<double> *ranges = nullptr; // a composite's display range of each channel, min then max
    const std::vector<uint32_t> *luts = nullptr; // ... and its colour (0xRRGGBB), for its lookup table
    std::size_t first = 0, count = 0;            // the labels of the stack's frames (of one of its files)
    bool ranges_given = false, luts_given = false;
    bool info = false;
    std::size_t next = 0;            // the piece to encode next: Info's labels first, where it has them
    std::vector<unsigned char> part; // encoded, not yet handed out
    std::string held;                // a label read back
    std::size_t part_at = 0;
};

// The tags of a stack of the frames first .. first + count - 1: the
// description, and those frames' labels' block, with ImageJ's Info text
// where asked (block, and labels, must outlive while the tags are
// written). ImageJ keeps Info where it drops labels (compressed
// stacks, Bio-Formats).
// With channels' names, Info has a line "channel=NAME" behind each label,
// with times a line "time=SECONDS s"; with ranges, the block ends in
// ImageJ's "rang": a composite's display range of each channel; with luts,
// in each channel's lookup table, black to its colour ("luts").
Stack_Tags imagej_tags(const std::string &description, const Slice_Labels &labels, std::size_t first,
                       std::size_t count, bool with_info, Label_Block &block,
                       const std::vector<double> *times = nullptr, const std::vector<std::string> *channels = nullptr,
                       const std::vector<double> *ranges = nullptr, const std::vector<uint32_t> *luts = nullptr);
