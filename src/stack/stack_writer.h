// SPDX-License-Identifier: MIT
// The output a veltra-stack run's frames go into, chosen once from its
// options: the TIFF stack (one file, or the set --max-file-size splits it
// into) or the OME-Zarr store. The run and its passes reach either through
// this one record.
#pragma once

#include "coders/zlib_coder.h"
#include "convert/output_settings.h"
#include "image_rows.h"
#include "messages.h"
#include "platform/work_buffer.h"

#include <cstddef>
#include <cstdint>

struct Stack_Run;

// A worker's own for writing planes, made once for all its frames: its
// buffer and, compressed, its coder.
struct Plane_Work {
    Work_Buffer buffer;
    Zlib_Coder coder;
};

struct Stack_Writer {
    // How many workers pay, of the processors there are.
    unsigned (*writers)(const Output_Settings &settings, unsigned processors);
    // What a worker holds for a frame of frame_size bytes besides the
    // frame and the conversion's own buffers, before anything is planned.
    uint64_t (*memory)(const Output_Settings &settings, uint64_t frame_size);
    // Judges what is at the path already, once the frames are checked,
    // with up to jobs workers where their bytes must be read: true where
    // nothing is to be stored (up to date, or not to be replaced, as
    // run.usage_error says, or a frame failed).
    bool (*judged)(Stack_Run &run, unsigned jobs);
    // With the window resolved, plans the output as it will be written
    // (with -n, no more): false after the message, in messages, or with
    // failed_pass where a pass over the frames it needed failed.
    bool (*plan)(Stack_Run &run, const Output_Settings &settings, unsigned jobs, Message_Log &messages,
                 bool &failed_pass);
    // Opens what the frames are written into; false after the message.
    bool (*open)(Stack_Run &run);
    // A worker's buffer, once the output is planned.
    std::size_t (*work_size)(const Stack_Run &run);
    // Stores frame index, converted, with the worker's own: 0, or the
    // system's error (ECANCELED: given up while it waited its turn).
    int (*write)(Stack_Run &run, uint32_t index, const Sample_Rows &rows, Plane_Work &work);
    // A frame will not be written: those waiting their turn behind it give
    // up.
    void (*give_up)(Stack_Run &run);
    // Every frame written and the window known: the metadata, then the
    // output in place; false after the message.
    bool (*finish)(Stack_Run &run, const Output_Settings &settings);
    // Drops what was written so far (after a failure); an old output at
    // the path is kept.
    void (*discard)(Stack_Run &run);
    // Once stored, what a reader should know of how the output opens.
    void (*notes)(const Stack_Run &run);
};

extern const Stack_Writer tiff_stack_writer;
extern const Stack_Writer zarr_store_writer;
