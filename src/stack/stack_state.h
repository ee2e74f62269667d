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
#include "tiff/tiff_stack.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct Stack_Frame {
    const Input_Item *item = nullptr;
    File_Stamp stamp; // the file as its header was read
    // What became of it.
    bool converted = false, failed = false, interrupted = false;
    Intensity_Range range = {32000, 0};
    double seconds = 0;
    std::string message;
    int reason = 0;
};

struct Stack_Run {
    explicit Stack_Run(const Run_Options &run_options) : options(run_options)
    {
    }
    const Run_Options &options;
    std::vector<Stack_Frame> frames;
    int16_t width = 0, height = 0;
    Conversion_Record window;  // the window every frame is converted with
    bool window_resolved = false;
    Slice_Labels labels;       // each frame's, in order; its comment too, for the log
    Label_Block label_block;
    Tiff_Stack stack;
    std::atomic<uint32_t> next{0};
    std::atomic<bool> stop{false};
    Progress progress;
    Run_Log log;
    std::unique_ptr<uint64_t[]> histogram; // with --saturate: of all the frames
    std::string failure;       // the first failure's messages, as said
    // A write into the stack that failed: the stack's failure, not a
    // frame's; its messages.
    bool stack_failed = false;
    Message_Log stack_failure;
    std::string failure_message; // ... as the log has them, where no frame failed
};

enum class Stack_Pass { range, convert };
