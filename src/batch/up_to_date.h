// SPDX-License-Identifier: MIT
// Whether a TIFF already there is exactly the one a run would store.
#pragma once

#include "kavio/kavio_reader.h"
#include "many_files/inputs.h"

enum class Freshness {
    missing,          // no TIFF there
    up_to_date,       // newer than the input, and what this run would store
    input_newer,      // the input was modified or changed (replaced, renamed) after the TIFF
    settings_changed, // a TIFF of this program's, made with another depth or window
    incomplete,       // shorter than this run's TIFF (cut short or empty)
    damaged,          // compressed and this run's, but a strip, its arrays or its directory not as written
    differs,          // another file: not as this run would write it
    not_judged,       // the input is no file with times, or the run would store nothing
    same_time,        // made in the same tick of the clock as the input's last change, or only the
                      // input's change time is later: only its samples can tell (judged from the
                      // header alone)
};

// Judges item.output against the frame read from item.input, converted with
// the settings, as rsync's quick check does: by times and by the TIFF's
// structure (its head, its strip arrays, its directory and its size), no
// strip inflated. Times alone tell only where the TIFF is older than the
// input's last change (its modification or change time, or the change
// times of the links its path passes through), or later than all of them;
// where it was made in the same tick of the clock (or, on a file system
// that keeps whole seconds, the same second), or only the input's change
// time is later than it (a chmod, or new content with old times), it is up
// to date only if its samples are exactly those of the frame, which are
// compared then. Reads the TIFF's head and tail, and of the frame what the
// window needs.
// With verify (and the frame's pixels), every TIFF is read back whole (every
// strip inflated), and one whose samples are not the frame's is damaged.
Freshness judge_output(const Output_Settings &settings, const Input_Item &item, const Kavio_Frame &frame,
                       bool verify = false);

// Whether the settings' window needs the pixels to be judged (the automatic
// window, or a `from` above 0 that must be reached); else the header is
// enough.
bool judging_needs_pixels(const Output_Settings &settings);

// judge_output from the input's header alone, for a window that needs no
// pixels; not_judged when the input is no whole Kavio file.
Freshness judge_by_header(const Output_Settings &settings, const Input_Item &item);

// What -n and the log say of it: "up to date", "input newer", ...
const char *freshness_text(Freshness freshness);
