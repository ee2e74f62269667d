// SPDX-License-Identifier: MIT
// What a veltra-stack run knows of itself and its frames, shared by its
// checks, its passes and its report.
#pragma once

#include "convert/conversion.h"
#include "messages.h"
#include "many_files/inputs.h"
#include "many_files/options.h"
#include "many_files/progress.h"
#include "many_files/run_log.h"
#include "stack/imagej.h"
#include "stack/stack_run.h"
#include "stack/stack_writer.h"
#include "tiff/tiff_stack.h"
#include "zarr/zarr_store.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

// What a frame is to this run: one it stores, one of another shard's, or
// (a round of a watch) one its store holds already.
enum class Frame_Role { stored_here, other_shard, in_store };

struct Stack_Frame {
    const Input_Item *item = nullptr;
    File_Stamp stamp; // the file as its header was read
    // What became of it.
    bool converted = false, failed = false, interrupted = false;
    Frame_Role role = Frame_Role::stored_here;
    Intensity_Range range = no_range_yet;
    uint64_t digest = 0; // of its bytes, where the store keeps them
    std::string taken;   // when it was taken, where --times reads a date and time in its comment
    double seconds = 0;
    std::string message;
    int reason = 0;
};

// A file of the stack: the one, or with --max-file-size each of those it
// is split into, of the frames first .. first + count - 1.
struct Stack_Part {
    std::string path;
    uint32_t first = 0, count = 0;
    Tiff_Stack stack;
    uint64_t bytes = 0; // once in place
};

struct Stack_Run {
    Stack_Run(const Run_Options &run_options, const Stack_Plan &stack_plan)
        : options(run_options), plan(stack_plan),
          writer(makes_store(run_options) ? zarr_store_writer : tiff_stack_writer)
    {
    }
    const Run_Options &options;
    const Stack_Plan &plan;
    const Stack_Writer &writer; // the output's, chosen once
    std::vector<Stack_Frame> frames;
    int16_t width = 0, height = 0;
    Conversion_Record window;  // the window every frame is converted with
    // ... or, at 8 bits with more than one channel and the window found
    // from the frames, each channel's (frame k's is that of channel k % C).
    std::vector<Conversion_Record> channel_windows;
    bool window_resolved = false;
    Slice_Labels labels;       // each frame's, in order; its comment too, for the log
    std::vector<double> times; // with --times: each frame's, in seconds from the first's
    Label_Block label_block;
    // The files, each written whole before any is put in place.
    std::deque<Stack_Part> parts;
    // ... or, with a .zarr OUTPUT, the store; one made from the same frames
    // with the same settings is up to date, and one that may not be
    // replaced a usage error.
    Zarr_Store store;
    std::string record; // ... and its record of what it is made of, once opened
    // ... and the chain of its frames' digests (empty where a store made
    // before kept none), which the conversion finds where digests is set.
    std::string frame_bytes;
    bool digests = false;
    bool bytes_read_again = false; // up to date by its frames' bytes, their change times moved
    bool up_to_date = false, usage_error = false;
    bool grown_again = false; // a store whose record is these frames' and whose shapes a kill left ahead
    bool store_complete = false; // with --shard: this shard put the store in place, or found it there
    std::atomic<uint32_t> next{0};
    std::atomic<bool> stop{false};
    Progress progress;
    Run_Log log;
    // With --saturate: of all the frames, or each channel's; at 16 bits, for
    // the display range.
    std::vector<std::unique_ptr<uint64_t[]>> histograms;
    std::vector<double> channel_ranges; // a composite's display range of each channel, min then max
    std::string failure;       // the first failure's messages, as said
    // A write into the stack that failed: the stack's failure, not a
    // frame's; its messages.
    bool stack_failed = false;
    Message_Log stack_failure;
    std::string failure_message; // ... as the log has them, where no frame failed
};

// A pass over the frames: their range for the 8-bit window; their range
// and histograms for the display range, where a split of the stack turns on
// it; or the conversion, which finds those as well.
// Or the digest of each frame's bytes, to see whether frames whose change
// time moved are those a store was made from.
enum class Stack_Pass { range, display_range, convert, digest };

// The channels with a window of their own: at 8 bits, where the window is
// found from the frames (channels differ in brightness by orders of
// magnitude); else 1.
inline std::size_t window_channels(const Stack_Run &run)
{
    const Output_Settings &settings = run.options.settings;
    uint32_t channels = run.plan.axes.channels;
    return settings.bits == 8 && channels > 1 && !window_given(settings) ? channels : 1;
}

// The channels of a composite (2 to 7), each with its own display range in
// ImageJ; else 1.
inline std::size_t display_channels(const Stack_Run &run)
{
    uint32_t channels = run.plan.axes.channels;
    return channels >= 2 && channels <= 7 ? channels : 1;
}

// The window frame index is converted with.
inline const Conversion_Record &window_of(const Stack_Run &run, std::size_t index)
{
    return run.channel_windows.empty() ? run.window : run.channel_windows[index % run.channel_windows.size()];
}
