// SPDX-License-Identifier: MIT
// Intensity statistics, sample conversion, and the hand-over to the writer.
#pragma once

#include "convert/output_settings.h"
#include "kavio/kavio_reader.h"
#include "tiff/tiff_writer.h"

#include <cstdint>
#include <memory>
#include <string>

struct Intensity_Range {
    uint16_t lowest;  // starts at no_lowest_yet: never above it, even when every value is
    uint16_t highest; // 0 for an empty frame
};

// A range before any pixel is seen: the lowest starts at 32000, the
// reader's own start, so that a frame whose every value is higher still
// reports 32000.
constexpr uint16_t no_lowest_yet = 32000;
constexpr Intensity_Range no_range_yet = {no_lowest_yet, 0};

Intensity_Range find_intensity_range(const Kavio_Frame &frame);

// The range of count pixels as they lie in a Kavio file, found the same way.
Intensity_Range range_of_pixels(const unsigned char *pixels, std::size_t count);

// range widened to take in more too: the range of pixels found in parts.
void widen_range(Intensity_Range &range, const Intensity_Range &more);

// The 8-bit sample of intensity p in the window from..to:
// (p - from) * 255 / (to - from) in double precision, truncated toward zero,
// then clipped to 0..255; 0 for every p when to equals from.
uint16_t eight_bit_sample(uint16_t p, int16_t from, int16_t to);

// The Sample_Rows of a frame and the memory behind them: a row table into the
// frame's pixels and, in 8-bit mode, the sample of each of the 65536 values.
struct Converted_Samples {
    std::unique_ptr<const unsigned char *[]> row_table;
    std::unique_ptr<uint8_t[]> map;
    Sample_Rows rows;
};

// Fills samples for bits 8 or 16 and the resolved window. On a failed
// allocation (a negative height among them) writes its message and returns
// false.
bool convert_samples(const Kavio_Frame &frame, int16_t bits, int16_t from, int16_t to, Converted_Samples &samples);

// Room for the longest text: 44 fixed characters and two numbers of up to
// six characters (a `to` taken from a highest intensity above 32767 is
// negative and needs six).
struct Description {
    char text[57];
};

Description build_description(int16_t bits, int16_t from, int16_t to);

// What a conversion found and the window it used (as far as it got).
struct Conversion_Record {
    Intensity_Range range = no_range_yet;
    int16_t from = 0, to = 0;
};

// The format of a frame's own TIFF: the settings' depth, compression and
// resolution, with this description (which it points to).
Tiff_Format frame_format(const Output_Settings &settings, const std::string &description);

// Resolves and checks the settings' window and depth against the frame,
// prints the report, converts and stores the TIFF at output_path, once
// check (asked after the last pixel was read) agrees. Returns true once the
// file is stored; otherwise its message (or the writer's) has been said.
// With a record, the report is kept there instead of printed.
bool run_conversion(const Kavio_Frame &frame, const Output_Settings &settings, const char *output_path,
                    Store_Check check = {}, Conversion_Record *record = nullptr);

// The window and the description a run_conversion with these settings
// would store the frame with; false when it would store nothing. Reads the
// pixels only as far as the window needs them.
bool plan_conversion(const Kavio_Frame &frame, const Output_Settings &settings, Conversion_Record &record,
                     std::string &description);

// A window for many frames, from the range over all of them (in
// record.range), as run_conversion resolves one frame's: false after "too
// big number.(from)" when `from` passes the highest intensity.
bool resolve_stack_window(const Output_Settings &settings, Conversion_Record &record);

// Where a converted plane goes: write(context, rows) stores it into the
// output at path, answering 0 or the system's error (ECANCELED: given up
// before anything was written, the output failed elsewhere).
struct Plane_Output {
    int (*write)(void *context, const Sample_Rows &rows) = nullptr;
    void *context = nullptr;
    const char *path = nullptr;
};

// Converts the frame with the window resolved for many frames (a stack's,
// a store's) and hands it to output, finding its range on the way. Else
// failed after the conversion's message, or output_failed after "path :
// file not stored." for a write into the output that failed, or given_up,
// silently, where the output was given up while the frame waited its turn.
enum class Into_Output { written, failed, output_failed, given_up };
Into_Output convert_plane(const Kavio_Frame &frame, const Output_Settings &settings, const Conversion_Record &window,
                          const Plane_Output &output, Intensity_Range &range);

// A file's last checks before it goes in place (a Store_Check's context):
// that no interrupt came, saying "interrupted" where one did, where
// interrupts count; and that the frame, where there is one, is still the
// file it was read from.
struct Input_Check {
    const Kavio_Frame *frame = nullptr;
    const char *path = nullptr;
    bool interrupts = true;
    bool interrupted = false, changed = false; // what stopped it
};
bool may_store(void *check);
