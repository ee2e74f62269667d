// SPDX-License-Identifier: MIT
// What decides the bytes a frame's TIFF is stored with: one record, read
// once from the command line, handed to the conversion and the writer, and
// compared when a TIFF already there is judged.
#pragma once

#include <cstdint>

struct Output_Settings {
    int16_t bits = 16;
    int16_t from = -1, to = 0; // as veltra reads them: the image's own range by default
};

// Whether the window is known without the frame's range: at 16 bits the
// samples are the pixels whatever it is, and an 8-bit window may be given whole.
inline bool window_given(const Output_Settings &settings)
{
    return settings.bits == 16 || (settings.bits == 8 && settings.from >= 0 && settings.to >= 1);
}
